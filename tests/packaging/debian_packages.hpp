#pragma once

// The Debian packages of this build tree: cpack -G DEB once into a temporary
// folder, then one package's control fields and unpacked files by its name.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/files.hpp"
#include "tests/support/process.hpp"

namespace wurlix::test {

struct Outcome {
  std::optional<int> exit_code;
  std::string out;
  std::string err;
};

// Runs `argv` in `cwd` (bounded) and returns its exit code and output.
inline Outcome run(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
                   std::map<std::string, std::optional<std::string>> env = {}) {
  const TempDir scratch("wurlix-run");
  Process::Options options;
  options.cwd = cwd;
  options.env = std::move(env);
  options.stdout_file = scratch.path() / "out";
  options.stderr_file = scratch.path() / "err";
  Process process(argv, options);
  Outcome result;
  result.exit_code = process.wait(std::chrono::seconds(300));
  result.out = read_text(scratch.path() / "out");
  result.err = read_text(scratch.path() / "err");
  return result;
}

class DebianPackages {
 public:
  explicit DebianPackages(const std::filesystem::path& build_dir) {
    const Outcome cpack = run({"cpack", "-G", "DEB", "--config", (build_dir / "CPackConfig.cmake").string(), "-B",
                               (dir_.path() / "out").string()},
                              dir_.path());
    log_ = cpack.out + cpack.err;
  }

  // What cpack said, for a failure message.
  const std::string& log() const { return log_; }

  // The package `name`_<version>_<arch>.deb, if cpack made it.
  std::optional<std::filesystem::path> deb(const std::string& name) const {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path() / "out", error)) {
      const std::string file = entry.path().filename().string();
      if (entry.path().extension() == ".deb" && file.starts_with(name + "_")) return entry.path();
    }
    return std::nullopt;
  }

  // The package's files unpacked into a root of their own (once).
  std::filesystem::path root(const std::string& name) const {
    const std::filesystem::path root = dir_.path() / ("root-" + name);
    if (!std::filesystem::exists(root)) run({"dpkg-deb", "-x", deb(name)->string(), root.string()}, dir_.path());
    return root;
  }

  // One control field, as dpkg-deb -f prints it.
  std::string field(const std::string& name, const std::string& field) const {
    return run({"dpkg-deb", "-f", deb(name)->string(), field}, dir_.path()).out;
  }

  // The package's control files (control, conffiles, maintainer scripts), unpacked once.
  std::filesystem::path control(const std::string& name) const {
    const std::filesystem::path control = dir_.path() / ("control-" + name);
    if (!std::filesystem::exists(control)) run({"dpkg-deb", "-e", deb(name)->string(), control.string()}, dir_.path());
    return control;
  }

 private:
  TempDir dir_{"wurlix-cpack"};
  std::string log_;
};

}  // namespace wurlix::test
