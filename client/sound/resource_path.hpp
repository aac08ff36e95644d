#pragma once

#include <filesystem>
#include <string_view>

namespace wurlix {

// `relative_path` joined to the directory of the program's shipped data files:
// the installed data directory when the program runs from an installation,
// else the current working directory at the time of the call.
std::filesystem::path resource_path(std::string_view relative_path);

// The installed data directory beside the running executable
// (<prefix>/bin/wurlix -> <prefix>/share/wurlix), or empty when it does not exist.
std::filesystem::path installed_data_dir();

}  // namespace wurlix
