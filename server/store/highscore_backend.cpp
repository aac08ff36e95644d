#include "server/store/highscore_backend.hpp"

#include <cstdio>
#include <filesystem>
#include <random>
#include <system_error>

#include "server/store/highscore_store.hpp"
#include "server/store/postgres_store.hpp"

namespace wurlix::server {

namespace {

// 128 random bits as hex: the key that makes a retried write of a game
// recognisable (a commit whose answer was lost is not written again).
std::string new_game_key() {
  static std::mt19937_64 engine = [] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }();
  char text[33];
  std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(engine()),
                static_cast<unsigned long long>(engine()));
  return text;
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::vector<Highscore> HighscoreBackend::top() {
  try {
    cached_top_ = read_top();
  } catch (const StoreError& e) {
    last_error_ = e.what();  // keep showing the last list that could be read
  }
  return cached_top_;
}

bool HighscoreBackend::record_game(const std::vector<FinalScore>& scores) {
  unsaved_.push_back({new_game_key(), scores});
  return write_unsaved();
}

bool HighscoreBackend::write_unsaved() {
  while (!unsaved_.empty()) {
    try {
      write_game(unsaved_.front());
    } catch (const StoreError& e) {
      last_error_ = std::string(e.what()) + " (" + std::to_string(unsaved_.size()) +
                    " game(s) kept in memory for the next write)";
      return false;
    }
    unsaved_.erase(unsaved_.begin());
  }
  return true;
}

bool is_postgres_uri(std::string_view text) {
  return starts_with(text, "postgresql://") || starts_with(text, "postgres://");
}

std::string mask_password(std::string_view uri) {
  std::string out(uri);
  // user:password@ in the authority, which ends at the first '/' or '?' as libpq reads it.
  if (const auto scheme = out.find("://"); scheme != std::string::npos) {
    const std::size_t start = scheme + 3;
    std::size_t end = out.find_first_of("/?", start);
    if (end == std::string::npos) end = out.size();
    const std::size_t at = out.rfind('@', end == 0 ? 0 : end - 1);
    if (at != std::string::npos && at >= start) {
      const std::size_t colon = out.find(':', start);
      if (colon < at) out.replace(colon + 1, at - colon - 1, "***");
    }
  }
  // password=... among the query parameters.
  if (const auto query = out.find('?'); query != std::string::npos) {
    std::size_t pos = query + 1;
    while (pos <= out.size()) {
      std::size_t amp = out.find('&', pos);
      if (amp == std::string::npos) amp = out.size();
      const std::size_t eq = out.find('=', pos);
      if (eq != std::string::npos && eq < amp && out.compare(pos, eq - pos, "password") == 0) {
        out.replace(eq + 1, amp - eq - 1, "***");
        amp = eq + 4;
      }
      pos = amp + 1;
    }
  }
  return out;
}

std::unique_ptr<HighscoreBackend> open_highscores(const std::string& text, StoreLog log) {
  if (is_postgres_uri(text)) return std::make_unique<PostgresStore>(text, std::move(log));
  if (text != ":memory:") {
    std::error_code error;
    const auto parent = std::filesystem::path(text).parent_path();
    if (!parent.empty()) std::filesystem::create_directories(parent, error);
    if (error) throw StoreError("cannot create the directory " + parent.string() + ": " + error.message());
  }
  return std::make_unique<HighscoreStore>(text);
}

}  // namespace wurlix::server
