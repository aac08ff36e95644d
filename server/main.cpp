#include <exception>
#include <string>

#include "server/net/log.hpp"
#include "server/run.hpp"

int main(int argc, char** argv) {
  try {
    return wurlix::server::run(argc, argv);
  } catch (const std::exception& e) {
    wurlix::server::log_line(std::string("stopped: ") + e.what());
    return 1;
  }
}
