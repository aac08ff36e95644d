#include "resource_path.hpp"

namespace wurlix {

// TODO(sound): installed data directory first.
std::filesystem::path resource_path(std::string_view relative_path) {
  return std::filesystem::current_path() / relative_path;
}

}  // namespace wurlix
