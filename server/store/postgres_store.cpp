#include "server/store/postgres_store.hpp"

#include <libpq-fe.h>
#include <poll.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace wurlix::server {

namespace {

using Clock = std::chrono::steady_clock;

// libpq's messages end in a newline and may hold several lines: one log line.
std::string one_line(const char* message) {
  std::string text = message ? message : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  std::string out;
  bool line_start = false;
  for (char c : text) {
    if (c == '\n') {
      out += "; ";
      line_start = true;
    } else if (!(line_start && (c == ' ' || c == '\t'))) {
      out += c;
      line_start = false;
    }
  }
  return out.empty() ? "unknown error" : out;
}

bool succeeded(const PGresult* result) {
  const ExecStatusType status = PQresultStatus(result);
  return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

// Every server's connection listens on one channel, and the transaction of
// each game written notifies it.
constexpr const char* kListen = "LISTEN wurlix_game_written";
constexpr const char* kNotify = "NOTIFY wurlix_game_written";

// An advisory lock key ("WRLX") that serialises the first setup of the tables
// between servers starting at the same time.
constexpr const char* kSetupLockKey = "1465011288";

// Data exceptions (22: a name the database's encoding cannot hold, a value
// out of range) and constraint violations (23) are about the game itself.
StoreFault fault_of(const PGresult* result) {
  const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
  if (state && (std::strncmp(state, "22", 2) == 0 || std::strncmp(state, "23", 2) == 0)) return StoreFault::refused;
  return StoreFault::unavailable;
}

}  // namespace

void PostgresStore::ResultCloser::operator()(pg_result* result) const { PQclear(result); }

PostgresStore::PostgresStore(const std::string& uri) : masked_(mask_password(uri)) {
  const std::string timeout = std::to_string(kConnectTimeoutS);
  // Ours first, so that the URI may override them; the encoding last, so that
  // names always travel as UTF-8. TCP keepalives notice a vanished server.
  const char* keys[] = {"connect_timeout", "fallback_application_name", "keepalives_idle", "keepalives_interval",
                        "keepalives_count", "tcp_user_timeout", "dbname", "client_encoding", nullptr};
  const char* values[] = {timeout.c_str(), "wurlix-server", "10", "5", "2", "5000", uri.c_str(), "UTF8", nullptr};
  conn_ = PQconnectdbParams(keys, values, 1);
  if (!conn_) throw StoreError("cannot connect to the highscore database " + masked_ + ": out of memory");
  try {
    if (PQstatus(conn_) != CONNECTION_OK)
      throw StoreError("cannot connect to the highscore database " + masked_ + ": " + one_line(PQerrorMessage(conn_)));
    try {
      prepare_session();
      check_encoding();
      check_and_create();
      read_top();
    } catch (const StoreError& e) {
      throw StoreError("cannot use the highscore database " + masked_ + " (it is left as it was): " + e.what());
    }
  } catch (...) {
    PQfinish(conn_);  // no destructor runs for a constructor that throws
    conn_ = nullptr;
    throw;
  }
}

PostgresStore::~PostgresStore() { PQfinish(conn_); }

void PostgresStore::fail(const std::string& what, StoreFault fault) {
  if (PQstatus(conn_) != CONNECTION_OK) broken_ = true;
  throw StoreError(what, fault);
}

// Waits until libpq holds a whole answer, sending what is still queued.
void PostgresStore::wait_for_answer(Clock::time_point deadline) {
  for (;;) {
    const int flushed = PQflush(conn_);
    if (flushed < 0) fail(one_line(PQerrorMessage(conn_)));
    if (flushed == 0 && !PQisBusy(conn_)) return;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      broken_ = true;  // the answer may still come: this connection is made anew before the next use
      throw StoreError("the database did not answer within " + std::to_string(kAnswerTimeout.count()) + " ms");
    }
    pollfd socket{PQsocket(conn_), static_cast<short>(POLLIN | (flushed == 1 ? POLLOUT : 0)), 0};
    const int ready = ::poll(&socket, 1, static_cast<int>(left));
    if (ready < 0 && errno != EINTR) fail(std::string("poll: ") + std::strerror(errno));
    if (ready > 0 && (socket.revents & (POLLIN | POLLERR | POLLHUP)) && !PQconsumeInput(conn_))
      fail(one_line(PQerrorMessage(conn_)));
  }
}

PostgresStore::Result PostgresStore::run(const char* sql, std::initializer_list<std::string> params) {
  if (broken_ || PQstatus(conn_) != CONNECTION_OK) {
    broken_ = true;
    throw StoreError("no connection to the database");
  }
  std::vector<const char*> values;
  for (const std::string& p : params) values.push_back(p.c_str());
  if (!PQsendQueryParams(conn_, sql, static_cast<int>(values.size()), nullptr, values.data(), nullptr, nullptr, 0))
    fail(one_line(PQerrorMessage(conn_)));
  const auto deadline = Clock::now() + kAnswerTimeout;
  Result result;
  for (;;) {
    wait_for_answer(deadline);
    Result next(PQgetResult(conn_));
    if (!next) break;
    // The first failure is the one to report; later results only end the query.
    if (!result || (succeeded(result.get()) && !succeeded(next.get()))) result = std::move(next);
  }
  if (!result) fail("no answer: " + one_line(PQerrorMessage(conn_)));
  if (!succeeded(result.get())) fail(one_line(PQresultErrorMessage(result.get())), fault_of(result.get()));
  return result;
}

// Bounds every statement on the database's side too; non-blocking, so that
// sending a statement never waits on a full socket buffer. Listens for the
// games other servers write, on every new connection.
void PostgresStore::prepare_session() {
  if (PQsetnonblocking(conn_, 1) != 0) fail(one_line(PQerrorMessage(conn_)));
  run("SELECT set_config('statement_timeout', $1, false), set_config('lock_timeout', $1, false)",
      {std::to_string(kStatementTimeoutMs)});
  run(kListen);
}

// Every name must fit: in a database of another encoding a name such as
// "Zoë 🎲" would be refused while the game is already over.
void PostgresStore::check_encoding() {
  Result encoding = run("SELECT current_setting('server_encoding')");
  const std::string name = PQgetvalue(encoding.get(), 0, 0);
  if (name != "UTF8")
    throw StoreError("the database is encoded in " + name +
                     ", which cannot hold every player's name; use a database created with ENCODING 'UTF8'");
}

void PostgresStore::rollback_quietly() {
  if (broken_ || PQstatus(conn_) != CONNECTION_OK || PQtransactionStatus(conn_) == PQTRANS_IDLE) return;
  try {
    run("ROLLBACK");
  } catch (const StoreError&) {
    broken_ = true;  // made anew before the next use
  }
}

// Reads what is there first: tables of the same names that are not marked
// as ours (wurlix_schema) are never written to.
void PostgresStore::check_and_create() {
  run("BEGIN");
  try {
    run("SELECT pg_advisory_xact_lock($1::bigint)", {kSetupLockKey});
    Result found = run(
        "SELECT to_regclass('wurlix_schema') IS NOT NULL, to_regclass('wurlix_game') IS NOT NULL, "
        "to_regclass('wurlix_score') IS NOT NULL");
    const bool schema = std::strcmp(PQgetvalue(found.get(), 0, 0), "t") == 0;
    const bool game = std::strcmp(PQgetvalue(found.get(), 0, 1), "t") == 0;
    const bool score = std::strcmp(PQgetvalue(found.get(), 0, 2), "t") == 0;
    if (schema) {
      Result version = run("SELECT version FROM wurlix_schema WHERE application = $1", {kApplication});
      if (PQntuples(version.get()) != 1)
        throw StoreError("the table wurlix_schema is not a wurlix-server's; it is left untouched");
      const int found_version = std::atoi(PQgetvalue(version.get(), 0, 0));
      if (found_version > kSchemaVersion)
        throw StoreError("written by a newer wurlix-server (schema " + std::to_string(found_version) +
                         "); it is left untouched");
    } else if (game || score) {
      throw StoreError(std::string("the table ") + (game ? "wurlix_game" : "wurlix_score") +
                       " is not a wurlix-server's (no wurlix_schema); it is left untouched");
    }
    // Only what is missing: a database whose tables were created beforehand
    // needs no CREATE privilege.
    if (!schema) {
      run("CREATE TABLE IF NOT EXISTS wurlix_schema (application text PRIMARY KEY, version integer NOT NULL)");
      run("INSERT INTO wurlix_schema (application, version) VALUES ($1, $2)",
          {kApplication, std::to_string(kSchemaVersion)});
    }
    if (!game)
      run("CREATE TABLE IF NOT EXISTS wurlix_game (id bigserial PRIMARY KEY, game_key text NOT NULL UNIQUE, "
          "finished_at timestamptz NOT NULL DEFAULT now(), players integer NOT NULL)");
    if (!score) {
      run("CREATE TABLE IF NOT EXISTS wurlix_score (id bigserial PRIMARY KEY, "
          "game_id bigint NOT NULL REFERENCES wurlix_game (id), name text NOT NULL, score integer NOT NULL)");
      run("CREATE INDEX IF NOT EXISTS wurlix_score_rank ON wurlix_score (score DESC, id)");
    }
    run("COMMIT");
  } catch (const StoreError&) {
    rollback_quietly();
    throw;
  }
}

void PostgresStore::ensure_connected() {
  if (!broken_ && PQstatus(conn_) == CONNECTION_OK) return;
  PQreset(conn_);  // blocks at most connect_timeout per address
  if (PQstatus(conn_) != CONNECTION_OK)
    throw StoreError("cannot reach the highscore database " + masked_ + ": " + one_line(PQerrorMessage(conn_)));
  broken_ = false;
  prepare_session();
}

std::vector<Highscore> PostgresStore::read_top() {
  ensure_connected();
  Result rows = run("SELECT name, score FROM wurlix_score ORDER BY score DESC, id ASC LIMIT $1",
                    {std::to_string(kHighscoreListLength)});
  std::vector<Highscore> list;
  for (int i = 0; i < PQntuples(rows.get()); ++i)
    list.push_back({std::string(PQgetvalue(rows.get(), i, 0), static_cast<std::size_t>(PQgetlength(rows.get(), i, 0))),
                    std::atoi(PQgetvalue(rows.get(), i, 1))});
  return list;
}

// One transaction: all of the game's scores or none. A game whose key is
// already there was committed by an earlier try whose answer got lost.
void PostgresStore::write_game(const PendingGame& pending) {
  ensure_connected();
  run("BEGIN");
  try {
    Result game = run(
        "INSERT INTO wurlix_game (game_key, players) VALUES ($1, $2) ON CONFLICT (game_key) DO NOTHING RETURNING id",
        {pending.key, std::to_string(pending.scores.size())});
    if (PQntuples(game.get()) == 0) {
      run("ROLLBACK");
      return;
    }
    const std::string game_id = PQgetvalue(game.get(), 0, 0);
    for (const FinalScore& s : pending.scores)
      run("INSERT INTO wurlix_score (game_id, name, score) VALUES ($1, $2, $3)",
          {game_id, s.name, std::to_string(s.total)});
    // Delivered at the commit, and only if it commits.
    run(kNotify);
    Result commit = run("COMMIT");
    if (std::strcmp(PQcmdStatus(commit.get()), "COMMIT") != 0)
      throw StoreError(std::string("the commit ended as ") + PQcmdStatus(commit.get()));
  } catch (const StoreError&) {
    rollback_quietly();
    throw;
  }
}

int PostgresStore::news_descriptor() const {
  return broken_ || PQstatus(conn_) != CONNECTION_OK ? -1 : PQsocket(conn_);
}

// Our own games come back too (we listen on the channel we notify): those of
// other backends alone are news.
bool PostgresStore::take_news() {
  if (broken_ || PQstatus(conn_) != CONNECTION_OK) return false;
  if (!PQconsumeInput(conn_) || PQstatus(conn_) != CONNECTION_OK) {
    broken_ = true;  // made anew, and listening again, by the read this asks for
    return true;
  }
  bool news = false;
  const int own = PQbackendPID(conn_);
  while (PGnotify* notification = PQnotifies(conn_)) {
    news = news || notification->be_pid != own;
    PQfreemem(notification);
  }
  return news;
}

}  // namespace wurlix::server
