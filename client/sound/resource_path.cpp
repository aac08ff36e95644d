#include "client/sound/resource_path.hpp"

#include <system_error>

#ifndef WURLIX_DATA_DIR_FROM_BINDIR
#define WURLIX_DATA_DIR_FROM_BINDIR "../share/wurlix"
#endif

namespace wurlix {

std::filesystem::path installed_data_dir() {
  std::error_code error;
  // The kernel's link names the executable however it was started (relative
  // path, PATH lookup, symlink), so an installation can be moved anywhere.
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || exe.empty()) return {};
  std::filesystem::path dir = (exe.parent_path() / WURLIX_DATA_DIR_FROM_BINDIR).lexically_normal();
  if (!std::filesystem::is_directory(dir, error)) return {};
  return dir;
}

std::filesystem::path resource_path(std::string_view relative_path) {
  std::filesystem::path base = installed_data_dir();
  if (base.empty()) {
    std::error_code error;
    base = std::filesystem::current_path(error);
  }
  return base / relative_path;
}

}  // namespace wurlix
