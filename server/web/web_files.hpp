#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace wurlix::server {

// The web client's files, read once at the start from one folder and served
// from memory: the event loop never waits on the disk for them, and a request
// can name nothing but a file that was in that folder then.
class WebFiles {
 public:
  struct File {
    std::string body;
    std::string gzipped;  // from NAME.gz beside it; empty when there is none
    std::string content_type;
    std::string etag;  // quoted, from the content
  };

  WebFiles() = default;
  // Reads every regular file under `folder` (symbolic links and anything
  // else are passed over, so nothing outside it is reached), up to
  // kMaxTotalBytes in all. Throws std::runtime_error when `folder` cannot be
  // read, or holds more.
  static WebFiles load(const std::filesystem::path& folder);

  // The file at the URL path `path` ("/index.html"; "/" is "/index.html"),
  // already percent-decoded; null when there is none.
  const File* find(std::string_view path) const;
  std::size_t count() const { return files_.size(); }
  std::size_t total_bytes() const { return total_bytes_; }

  // Adds a file, as load does for each one it reads; for tests.
  void add(std::string path, std::string body, std::string gzipped = {});

  static constexpr std::size_t kMaxTotalBytes = 64 * 1024 * 1024;

 private:
  std::map<std::string, File, std::less<>> files_;
  std::size_t total_bytes_ = 0;
};

// The Content-Type for a file name, by its extension;
// "application/octet-stream" for one not known.
std::string content_type_for(std::string_view name);

}  // namespace wurlix::server
