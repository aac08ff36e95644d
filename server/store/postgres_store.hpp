#pragma once

#include <chrono>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "server/store/highscore_backend.hpp"

struct pg_conn;
struct pg_result;

namespace wurlix::server {

// Highscores in a PostgreSQL database (libpq), shared by every server that
// names the same database: one transaction per finished game, the tables
// created when missing, every value a bound parameter.
//
// It runs on the store thread (HighscoreService), which retries later what
// fails; still nothing waits without end: connecting gives up after
// kConnectTimeoutS, a statement after kStatementTimeoutMs on the database's
// side and after kAnswerTimeout on ours (a database that does not answer at
// all). A lost connection is made again (PQreset) by the next call. Errors of
// SQLSTATE classes 22 (data) and 23 (constraints) are StoreFault::refused.
//
// Each game's transaction notifies the channel wurlix_game_written, on which
// every server's connection listens (again after each reconnect), so that
// the others can read the list at once instead of at their next refresh.
class PostgresStore : public HighscoreBackend {
 public:
  static constexpr int kConnectTimeoutS = 2;
  static constexpr int kStatementTimeoutMs = 2000;
  static constexpr std::chrono::milliseconds kAnswerTimeout{3000};
  // Marks the tables as ours: wurlix_schema holds this application's row.
  static constexpr const char* kApplication = "wurlix-highscores";
  static constexpr int kSchemaVersion = 1;

  // Connects to `uri` (what read_store_address hands to libpq: a URI or the
  // key=value form, one libpq reads) and creates the tables when missing.
  // Throws StoreError when the database cannot be reached, is not encoded in
  // UTF8, or its tables are not ours; the message names the database as a URI
  // with its password masked.
  explicit PostgresStore(const std::string& uri);
  ~PostgresStore() override;
  PostgresStore(const PostgresStore&) = delete;
  PostgresStore& operator=(const PostgresStore&) = delete;

  std::string where() const override { return masked_; }
  std::vector<Highscore> read_top() override;
  void write_game(const PendingGame& game) override;
  int news_descriptor() const override;
  bool take_news() override;

 private:
  struct ResultCloser {
    void operator()(pg_result* result) const;
  };
  using Result = std::unique_ptr<pg_result, ResultCloser>;

  // Runs one statement with its values bound as text parameters and waits at
  // most kAnswerTimeout for its answer; throws StoreError unless it ends OK.
  Result run(const char* sql, std::initializer_list<std::string> params = {});
  void wait_for_answer(std::chrono::steady_clock::time_point deadline);
  [[noreturn]] void fail(const std::string& what, StoreFault fault = StoreFault::unavailable);
  void prepare_session();
  void check_encoding();
  void check_and_create();
  // Makes the connection again when it was lost.
  void ensure_connected();
  void rollback_quietly();

  std::string masked_;
  pg_conn* conn_ = nullptr;
  bool broken_ = false;  // the last statement got no answer or the connection dropped
};

}  // namespace wurlix::server
