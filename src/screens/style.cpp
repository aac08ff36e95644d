#include "wurlix_client_gui.hpp"
