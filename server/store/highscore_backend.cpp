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

// The password keys, and any key libpq marks for hiding (dispchar '*'), so
// that keys added by later versions are hidden too.
bool is_secret_setting(const char* keyword, const char* dispchar) {
  return (dispchar && std::strchr(dispchar, '*')) || std::strcmp(keyword, "password") == 0 ||
         std::strcmp(keyword, "sslpassword") == 0;
}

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

namespace {

constexpr std::string_view kWhiteSpace = " \t\r\n\v\f";
constexpr const char* kNotShown = " (not shown: it may hold a password)";

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

std::string lower_case(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The length of a URI scheme at the start of `text` (RFC 3986: a letter,
// then letters, digits, '+', '-', '.'), 0 for none.
std::size_t scheme_length(std::string_view text) {
  if (text.empty() || !is_ascii_letter(text[0])) return 0;
  std::size_t n = 1;
  while (n < text.size() && (is_ascii_letter(text[n]) || is_ascii_digit(text[n]) || text[n] == '+' ||
                             text[n] == '-' || text[n] == '.'))
    ++n;
  return n;
}

// Whether `text` starts as libpq's key=value form does: a keyword, then '='.
bool starts_with_keyword(std::string_view text) {
  std::size_t n = 0;
  while (n < text.size() && (is_ascii_letter(text[n]) || text[n] == '_')) ++n;
  if (n == 0) return false;
  const std::size_t equals = text.find_first_not_of(kWhiteSpace, n);
  return equals != std::string_view::npos && text[equals] == '=';
}

StoreAddress refused(std::string fault) { return {StoreAddress::Kind::refused, {}, std::move(fault)}; }

// For libpq when libpq reads it as it was meant, else refused; libpq's own
// message is not passed on, as it may quote the token that holds the password.
StoreAddress for_libpq(std::string conninfo, const char* form) {
  if (!masked_uri(conninfo))
    return refused(std::string("libpq cannot read this ") + form + kNotShown +
                   "; check its %-escapes, and write a '/', '?' or '@' in a password as %2F, %3F, %40");
  return {StoreAddress::Kind::postgres, std::move(conninfo), {}};
}

}  // namespace

StoreAddress read_store_address(std::string_view text) {
  const std::size_t first = text.find_first_not_of(kWhiteSpace);
  const std::string_view trimmed =
      first == std::string_view::npos ? std::string_view() : text.substr(first, text.find_last_not_of(kWhiteSpace) - first + 1);
  if (const std::size_t scheme = scheme_length(trimmed); scheme > 0) {
    const std::string name = lower_case(trimmed.substr(0, scheme));
    const bool postgres = name == "postgresql" || name == "postgres";
    const std::string_view rest = trimmed.substr(scheme);
    if (postgres && rest.starts_with("://")) return for_libpq(name + std::string(rest), "PostgreSQL URI");
    if (postgres && (rest.starts_with(":") || rest.starts_with("//")))
      return refused(std::string("a PostgreSQL URI begins with postgresql:// or postgres://") + kNotShown);
    if (rest.starts_with(":"))
      return refused(std::string("a URI names a PostgreSQL database only with postgresql:// or postgres://") +
                     kNotShown + "; an SQLite file whose name holds ':' is written ./NAME");
  }
  if (starts_with_keyword(trimmed)) return for_libpq(std::string(trimmed), "key=value connection string");
  if (trimmed.size() != text.size())
    return refused("the SQLite file's name begins or ends with white space (not shown); "
                   "rename it if that is meant");
  return {StoreAddress::Kind::sqlite, std::string(text), {}};
}

std::optional<std::string> masked_uri(std::string_view uri) {
  const std::string scheme = uri.starts_with("postgres://") ? "postgres://" : "postgresql://";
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
    const std::string value = is_secret_setting(o->keyword, o->dispchar) ? "***" : o->val;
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
  // Nor is a database named like a connection string, which is one written
  // inside another ("dbname='host=h password=...'").
  if (dbname.find('=') != std::string::npos) return std::nullopt;
  std::string out = scheme;
  if (!user.empty() || !password.empty()) out += user + (password.empty() ? "" : ":" + password) + "@";
  out += host;
  if (!port.empty()) out += ":" + port;
  if (!dbname.empty()) out += "/" + dbname;
  return out + query;
}

std::string mask_password(std::string_view uri) {
  if (auto masked = masked_uri(uri)) return *masked;
  return (uri.starts_with("postgres://") ? "postgres://" : "postgresql://") +
         std::string("(a URI that libpq cannot read as it was meant, not shown)");
}

std::unique_ptr<HighscoreBackend> open_highscores(const std::string& text) {
  const StoreAddress address = read_store_address(text);
  if (address.kind == StoreAddress::Kind::refused) throw StoreError("--highscores: " + address.fault);
  if (address.kind == StoreAddress::Kind::postgres) return std::make_unique<PostgresStore>(address.text);
  if (text != ":memory:") {
    std::error_code error;
    const auto parent = std::filesystem::path(text).parent_path();
    if (!parent.empty()) std::filesystem::create_directories(parent, error);
    if (error) throw StoreError("cannot create the directory " + parent.string() + ": " + error.message());
  }
  return std::make_unique<SqliteStore>(text);
}

}  // namespace wurlix::server
