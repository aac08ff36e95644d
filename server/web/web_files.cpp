/*
 * Loads a folder into memory and answers path lookups from there, so that finding a file touches
 * no disk. load() walks the tree, turns the place of each regular file into a URL path, and pairs
 * compressed copies with their originals after the walk; add() derives the tag and type that go
 * out with a file.
 */
#include "server/web/web_files.hpp"

#include <array>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace wurlix::server {

namespace {

// FNV-1a over the content: an entity tag changes whenever the file does.
std::string etag_of(std::string_view body) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char c : body) {
    // Goes through unsigned char, or a negative char would be sign-extended and flip the upper
    // bits of the hash.
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string tag = "\"";
  for (int shift = 60; shift >= 0; shift -= 4) tag += kHex[(hash >> shift) & 0xf];
  tag += '-' + std::to_string(body.size()) + '"';
  return tag;
}

std::string read_whole(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::runtime_error("cannot read " + file.string());
  return body;
}

bool ends_with(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

}  // namespace

std::string content_type_for(std::string_view name) {
  // The first matching suffix wins. The array's count must equal its entries: a spare one would
  // have an empty extension, which matches any name.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ico", "image/vnd.microsoft.icon"},
      {".wav", "audio/wav"},
      {".txt", "text/plain; charset=utf-8"},
      {".map", "application/json"},
      {".woff2", "font/woff2"},
      {".webp", "image/webp"},
  }};
  for (const auto& [extension, type] : kTypes)
    if (ends_with(name, extension)) return std::string(type);
  return "application/octet-stream";
}

WebFiles WebFiles::load(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  WebFiles files;
  std::error_code error;
  fs::recursive_directory_iterator walk(folder, fs::directory_options::none, error);
  if (error) throw std::runtime_error("cannot read " + folder.string() + ": " + error.message());
  // Held back until the walk is over, because directory order is unspecified and NAME.gz may come
  // before NAME.
  std::map<std::string, std::string> gzipped;
  for (const fs::recursive_directory_iterator end; walk != end; walk.increment(error)) {
    if (error) throw std::runtime_error("cannot read " + folder.string() + ": " + error.message());
    // symlink_status: a link is not followed, into the folder or out of it.
    if (!fs::is_regular_file(walk->symlink_status())) continue;
    // With the folder "web", "web/img/die.png" becomes "/img/die.png"; generic_string gives
    // forward slashes on every platform.
    const std::string path = "/" + fs::relative(walk->path(), folder).generic_string();
    std::string body = read_whole(walk->path());
    // Compressed copies count towards the limit too.
    files.total_bytes_ += body.size();
    if (files.total_bytes_ > kMaxTotalBytes)
      throw std::runtime_error(folder.string() + " holds more than " + std::to_string(kMaxTotalBytes >> 20) +
                               " MiB; not served");
    if (ends_with(path, ".gz")) {
      gzipped.emplace(path.substr(0, path.size() - 3), std::move(body));
    } else {
      files.add(path, std::move(body));
    }
  }
  // A NAME.gz goes with NAME, and alone is served as itself.
  for (auto& [path, body] : gzipped) {
    if (auto it = files.files_.find(path); it != files.files_.end()) {
      // Set directly rather than through add(), so the tag stays that of the plain body and both
      // forms share it.
      it->second.gzipped = std::move(body);
    } else {
      files.add(path + ".gz", std::move(body));
    }
  }
  return files;
}

void WebFiles::add(std::string path, std::string body, std::string gzipped) {
  File file;
  // Tag and type are derived before `body` and `path` are moved away. When a path is added twice,
  // the later file replaces the earlier.
  file.etag = etag_of(body);
  file.content_type = content_type_for(path);
  file.body = std::move(body);
  file.gzipped = std::move(gzipped);
  files_.insert_or_assign(std::move(path), std::move(file));
}

const WebFiles::File* WebFiles::find(std::string_view path) const {
  // Only the root is given an index page; other folders have none. The returned pointer reaches
  // into this object and must not outlive it.
  if (path == "/") path = "/index.html";
  const auto it = files_.find(path);
  return it == files_.end() ? nullptr : &it->second;
}

}  // namespace wurlix::server
