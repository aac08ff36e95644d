/*
 * Runs a private PostgreSQL server as a child process and gives tests databases and plain SQL on
 * it. The constructor finds the programs, gives the temporary folder to the account the server
 * runs as, runs initdb and calls start(), which returns once the server accepts connections. Two
 * members carry the state: server_ is set while the server is started, and paused_ is non-empty
 * between pause() and resume(). A paused server has to be resumed before it can be stopped in an
 * orderly way. Each SQL helper opens a connection of its own and closes it on return.
 */
#include "tests/support/postgres_cluster.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace wurlix::test {

namespace {

using namespace std::chrono_literals;

bool is_executable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

// The folder of initdb and postgres: what pg_config says, else Debian's place.
std::string find_bindir() {
  std::vector<std::string> candidates;
  // Without pg_config the shell prints nothing to the pipe, fgets returns null and only the fixed
  // folders below remain.
  if (FILE* pipe = ::popen("pg_config --bindir 2>/dev/null", "r")) {
    char line[4096] = {};
    if (std::fgets(line, sizeof line, pipe)) {
      // fgets keeps the newline, which would otherwise end up in the middle of the program paths.
      std::string dir = line;
      while (!dir.empty() && (dir.back() == '\n' || dir.back() == ' ')) dir.pop_back();
      candidates.push_back(dir);
    }
    ::pclose(pipe);
  }
  for (const char* version : {"17", "16", "15", "14", "13"})
    candidates.push_back(std::string("/usr/lib/postgresql/") + version + "/bin");
  // The first folder with both programs wins: pg_config's answer, then the highest version.
  // pg_config alone proves little, as it can be installed without the server.
  for (const auto& dir : candidates)
    if (is_executable(dir + "/initdb") && is_executable(dir + "/postgres")) return dir;
  throw std::runtime_error(
      "PostgreSQL is not installed: no initdb and postgres in `pg_config --bindir` or /usr/lib/postgresql/*/bin. "
      "The PostgreSQL tests need the Debian package postgresql (bash scripts/deps.sh test installs it).");
}

struct Account {
  std::vector<std::string> prefix;  // runs a command as that user
  uid_t uid = 0;
  gid_t gid = 0;
};

// initdb and postgres refuse to run as root: then they run as postgres. The
// server gets SIGKILL when the test program ends without stopping it.
Account server_account() {
  Account account{{"setpriv", "--pdeathsig", "KILL"}, ::geteuid(), ::getegid()};
  if (::geteuid() != 0) return account;
  const passwd* user = ::getpwnam("postgres");
  if (!user)
    throw std::runtime_error("the tests run as root and there is no user postgres to run PostgreSQL as "
                             "(the Debian package postgresql creates it)");
  account.uid = user->pw_uid;
  account.gid = user->pw_gid;
  // --clear-groups drops root's supplementary groups, which a change of uid and gid alone would
  // keep.
  account.prefix = {"setpriv", "--reuid=" + std::to_string(user->pw_uid), "--regid=" + std::to_string(user->pw_gid),
                    "--clear-groups", "--pdeathsig", "KILL"};
  return account;
}

struct ConnCloser {
  void operator()(PGconn* conn) const { PQfinish(conn); }
};

std::unique_ptr<PGconn, ConnCloser> connect(const std::string& uri) {
  // Owned before the status check, because libpq returns an object for a failed connection too and
  // it still needs PQfinish.
  std::unique_ptr<PGconn, ConnCloser> conn(PQconnectdb(uri.c_str()));
  if (PQstatus(conn.get()) != CONNECTION_OK)
    throw std::runtime_error("test connection to " + uri + " failed: " + PQerrorMessage(conn.get()));
  return conn;
}

std::unique_ptr<PGresult, decltype(&PQclear)> run(PGconn* conn, const std::string& sql) {
  std::unique_ptr<PGresult, decltype(&PQclear)> result(PQexec(conn, sql.c_str()), &PQclear);
  // A null result counts as PGRES_FATAL_ERROR, so it throws as well. A query that finds no rows is
  // still PGRES_TUPLES_OK.
  const auto status = PQresultStatus(result.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
    throw std::runtime_error("test SQL failed: " + sql + ": " + PQerrorMessage(conn));
  return result;
}

}  // namespace

PostgresCluster::PostgresCluster() : bin_(find_bindir()) {
  const Account account = server_account();
  socket_dir_ = dir_.path().string();
  data_ = dir_.file("data");
  // initdb creates the data folder in here as that account. Without root the ids are the caller's
  // own and nothing changes.
  if (::chown(socket_dir_.c_str(), account.uid, account.gid) != 0)
    throw std::runtime_error("cannot hand " + socket_dir_ + " to the user postgres");
  std::vector<std::string> initdb = account.prefix;
  // The superuser name matches the user in uri(), and trust authentication lets those URIs do
  // without a password.
  initdb.insert(initdb.end(), {bin_ + "/initdb", "-D", data_, "-U", "postgres", "--auth=trust", "-E", "UTF8",
                               "--locale=C.UTF-8", "--no-sync"});
  Process::Options options;
  options.stdout_file = dir_.file("initdb.log");
  options.stderr_to_stdout = true;
  Process run_initdb(initdb, options);
  // wait() gives nullopt after a timeout or a fatal signal, which also differs from 0, so those
  // cases throw too.
  if (run_initdb.wait(120s) != 0)
    throw std::runtime_error("initdb failed for the test cluster: " + read_text(dir_.file("initdb.log")));
  start();
}

PostgresCluster::~PostgresCluster() {
  resume();
  stop();
}

std::string PostgresCluster::uri(const std::string& database) const {
  return "postgresql:///" + database + "?host=" + socket_dir_ + "&user=postgres";
}

void PostgresCluster::start() {
  if (server_) return;
  std::vector<std::string> argv = server_account().prefix;
  // An empty listen_addresses turns TCP off, so no port can clash with another server. fsync=off
  // trades durability in a machine crash for speed.
  argv.insert(argv.end(), {bin_ + "/postgres", "-D", data_, "-c", "listen_addresses=", "-c",
                           "unix_socket_directories=" + socket_dir_, "-c", "fsync=off", "-c", "max_connections=50"});
  Process::Options options;
  options.stdout_file = dir_.file("server.log");
  options.stderr_to_stdout = true;
  server_ = std::make_unique<Process>(argv, options);
  const std::string conninfo = uri("postgres");
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // A server that is still starting up rejects connections, so only PQPING_OK ends the loop. A
  // server that exits ends the wait at once instead of after 60 seconds.
  while (PQping(conninfo.c_str()) != PQPING_OK) {
    if (!server_->running() || std::chrono::steady_clock::now() > deadline) {
      // Kills and reaps the child if it still runs, and leaves server_ null so that running() is
      // false and start() can be tried again.
      server_.reset();
      throw std::runtime_error("the test PostgreSQL server did not start: " + read_text(dir_.file("server.log")));
    }
    std::this_thread::sleep_for(20ms);
  }
}

void PostgresCluster::stop() {
  if (!server_) return;
  server_->signal(SIGINT);  // fast shutdown: open connections are closed
  // After 30 seconds without an end, wait(0ms) sends SIGKILL and reaps the child.
  if (!server_->wait_for_end(30s)) server_->wait(0ms);  // killed then
  server_.reset();
}

// The postmaster and every process it started (backends, checkpointer, ...).
std::vector<pid_t> PostgresCluster::server_processes() const {
  std::ifstream pid_file(data_ + "/postmaster.pid");
  pid_t postmaster = 0;
  // The first line of postmaster.pid is the postmaster's process id; with no such file the list is
  // empty.
  if (!(pid_file >> postmaster) || postmaster <= 0) return {};
  std::vector<pid_t> pids{postmaster};
  if (DIR* proc = ::opendir("/proc")) {
    while (const dirent* entry = ::readdir(proc)) {
      // Names that are not numbers, such as "self", give 0 and are skipped.
      const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
      if (pid <= 0) continue;
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string line;
      std::getline(stat, line);
      // The program name in parentheses may itself hold spaces or ")", so parsing starts after the
      // last one: "812 (postgres) S 790 ..." gives state S and parent 790. A process that has just
      // ended gives an empty line and is skipped.
      const auto close = line.rfind(')');
      char state = 0;
      pid_t parent = 0;
      if (close != std::string::npos && std::sscanf(line.c_str() + close + 1, " %c %d", &state, &parent) == 2 &&
          parent == postmaster)
        pids.push_back(pid);
    }
    ::closedir(proc);
  }
  return pids;
}

// Stopped processes would outlive a test program that dies now (the
// postmaster gets SIGKILL, its stopped children would wait forever): a forked
// watchdog sends them SIGCONT when the pipe's write end closes, by resume()
// or by the end of this program, and they then notice the postmaster is gone.
void PostgresCluster::pause() {
  // A second pause() would overwrite the pipe and process id of the first watchdog.
  if (!server_ || !paused_.empty()) return;
  // Filled before the fork, so the watchdog has its own copy of the list.
  paused_ = server_processes();
  int pipe_ends[2];
  // Close-on-exec keeps programs started later from holding the write end open, which would hide
  // the end of this program from the watchdog.
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  watchdog_ = ::fork();
  if (watchdog_ < 0) throw std::runtime_error("fork failed");
  if (watchdog_ == 0) {
    // Out of the test's process group, deaf to what ends it (timeout, ctest, ^C).
    ::setsid();
    for (int number : {SIGTERM, SIGINT, SIGHUP}) ::signal(number, SIG_IGN);
    ::close(pipe_ends[1]);
    char byte;
    // Nothing is written to the pipe: read() blocks until the write end closes and then returns 0.
    // Only an interrupted call is repeated.
    while (::read(pipe_ends[0], &byte, 1) < 0 && errno == EINTR) {
    }
    for (pid_t pid : paused_) ::kill(pid, SIGCONT);
    ::_exit(0);
  }
  ::close(pipe_ends[0]);
  watchdog_pipe_ = pipe_ends[1];
  // Sent last, when the watchdog already exists, so no process is stopped without something to
  // wake it.
  for (pid_t pid : paused_) ::kill(pid, SIGSTOP);
}

void PostgresCluster::resume() {
  if (paused_.empty()) return;
  // The watchdog sends SIGCONT again once the pipe closes, which does nothing to running
  // processes. The pipe must close before waitpid(), or both sides would wait for each other.
  for (pid_t pid : paused_) ::kill(pid, SIGCONT);
  paused_.clear();
  ::close(watchdog_pipe_);
  watchdog_pipe_ = -1;
  ::waitpid(watchdog_, nullptr, 0);
  watchdog_ = -1;
}

std::string PostgresCluster::new_database() {
  // The counter never goes back, so names stay unique within the cluster: wurlix_test_1,
  // wurlix_test_2 and so on.
  const std::string name = "wurlix_test_" + std::to_string(++databases_);
  exec(uri("postgres"), "CREATE DATABASE " + name);
  return uri(name);
}

void PostgresCluster::exec(const std::string& uri, const std::string& sql) const {
  auto conn = connect(uri);
  run(conn.get(), sql);
}

long long PostgresCluster::query_int(const std::string& uri, const std::string& sql) const {
  auto conn = connect(uri);
  auto result = run(conn.get(), sql);
  if (PQntuples(result.get()) != 1 || PQnfields(result.get()) != 1)
    throw std::runtime_error("test SQL gave no single value: " + sql);
  // Values arrive as text, so "42" becomes 42; SQL NULL arrives as an empty string and becomes 0.
  return std::atoll(PQgetvalue(result.get(), 0, 0));
}

PostgresCluster& shared_postgres() {
  static std::unique_ptr<PostgresCluster> cluster;
  static std::string failure;  // every later test fails at once with the same message
  // Checked first, so that later tests do not repeat a failing setup that may take minutes.
  if (!failure.empty()) throw std::runtime_error(failure);
  if (!cluster) {
    try {
      cluster = std::make_unique<PostgresCluster>();
    } catch (const std::exception& e) {
      failure = e.what();
      throw;
    }
  }
  return *cluster;
}

}  // namespace wurlix::test
