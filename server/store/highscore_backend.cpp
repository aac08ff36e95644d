#include "server/store/highscore_backend.hpp"

#include <libpq-fe.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <system_error>

#include "server/store/sqlite_store.hpp"
#include "server/store/postgres_store.hpp"

namespace wurlix::server {

namespace {

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// A value libpq treats as a secret: the password keys, and any key it marks
// for hiding (dispchar '*'), so that keys added by later versions are hidden too.
bool is_secret(const PQconninfoOption& option) {
  return (option.dispchar && std::strchr(option.dispchar, '*')) || std::strcmp(option.keyword, "password") == 0 ||
         std::strcmp(option.keyword, "sslpassword") == 0;
}

}  // namespace

std::string new_game_key() {
  static std::mutex mutex;
  static std::mt19937_64 engine = [] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }();
  const std::lock_guard lock(mutex);
  char text[33];
  std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(engine()),
                static_cast<unsigned long long>(engine()));
  return text;
}

bool is_postgres_uri(std::string_view text) {
  return starts_with(text, "postgresql://") || starts_with(text, "postgres://");
}

std::optional<std::string> masked_uri(std::string_view uri) {
  const std::string scheme = starts_with(uri, "postgres://") ? "postgres://" : "postgresql://";
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(std::string(uri).c_str(), &error);
  if (!options) {
    PQfreemem(error);  // may quote the token that held the password
    return std::nullopt;
  }
  std::string user, password, host, port, dbname, query;
  for (const PQconninfoOption* o = options; o->keyword; ++o) {
    if (!o->val) continue;
    const std::string key = o->keyword;
    const std::string value = is_secret(*o) ? "***" : o->val;
    if (key == "user") {
      user = value;
    } else if (key == "password") {
      password = value;
    } else if (key == "host" && value.find_first_of("/,") == std::string::npos) {
      host = value;  // a socket folder or a list of hosts reads better as a parameter
    } else if (key == "port" && value.find(',') == std::string::npos) {
      port = value;
    } else if (key == "dbname") {
      dbname = value;
    } else {
      query += (query.empty() ? "?" : "&") + key + "=" + value;
    }
  }
  PQconninfoFree(options);
  // An '@' that libpq did not take as the end of the user info ("user:pa/ss@host"
  // reads as host "user", port "pa", database "ss@host") means a password it
  // misread: better not shown at all.
  for (const std::string* value : {&host, &port, &dbname})
    if (value->find('@') != std::string::npos) return std::nullopt;
  std::string out = scheme;
  if (!user.empty() || !password.empty()) out += user + (password.empty() ? "" : ":" + password) + "@";
  out += host;
  if (!port.empty()) out += ":" + port;
  if (!dbname.empty()) out += "/" + dbname;
  return out + query;
}

std::string mask_password(std::string_view uri) {
  if (auto masked = masked_uri(uri)) return *masked;
  return (starts_with(uri, "postgres://") ? "postgres://" : "postgresql://") +
         std::string("(a URI that libpq cannot read as it was meant, not shown)");
}

std::unique_ptr<HighscoreBackend> open_highscores(const std::string& text) {
  if (is_postgres_uri(text)) return std::make_unique<PostgresStore>(text);
  if (text != ":memory:") {
    std::error_code error;
    const auto parent = std::filesystem::path(text).parent_path();
    if (!parent.empty()) std::filesystem::create_directories(parent, error);
    if (error) throw StoreError("cannot create the directory " + parent.string() + ": " + error.message());
  }
  return std::make_unique<SqliteStore>(text);
}

}  // namespace wurlix::server
