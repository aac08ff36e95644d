#pragma once

// Child processes for tests, plain C++ (no Qt).

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace wurlix::test {

// A child process: a program with its own working directory and environment
// changes, whose stdout and stderr go to files and whose stdin (else
// /dev/null) and stdout can be piped; or a function of this test run in a
// forked copy of it. A child still running at destruction is killed.
class Process {
 public:
  struct Options {
    std::filesystem::path cwd;
    std::map<std::string, std::optional<std::string>> env;  // nullopt: unset
    std::filesystem::path stdout_file;                      // empty: /dev/null
    std::filesystem::path stderr_file;                      // empty: /dev/null
    bool pipe_stdin = false;
    bool pipe_stdout = false;  // instead of stdout_file
    bool stderr_to_stdout = false;  // instead of stderr_file: into the same pipe or file as stdout
    // A listening socket handed to the program the way systemd's socket
    // activation does: as descriptor 3, with LISTEN_FDS=1 and LISTEN_PID.
    int listen_socket = -1;
    // A second socket handed over as descriptor 4 (not counted in LISTEN_FDS),
    // for a program told to take it from there (HAProxy's "fd@4").
    int second_socket = -1;
  };

  Process(const std::vector<std::string>& argv, const Options& options) {
    int in_pipe[2] = {-1, -1};
    int out_pipe[2] = {-1, -1};
    if (options.pipe_stdin && pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    if (options.pipe_stdout && pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      auto redirect = [](const std::filesystem::path& file, int target) {
        int fd = open(file.empty() ? "/dev/null" : file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) dup2(fd, target);
      };
      if (options.pipe_stdin) {
        dup2(in_pipe[0], STDIN_FILENO);
      } else {
        const int null = open("/dev/null", O_RDONLY);
        if (null >= 0) dup2(null, STDIN_FILENO);
      }
      if (options.pipe_stdout) {
        dup2(out_pipe[1], STDOUT_FILENO);
      } else {
        redirect(options.stdout_file, STDOUT_FILENO);
      }
      if (options.stderr_to_stdout) {
        dup2(STDOUT_FILENO, STDERR_FILENO);
      } else {
        redirect(options.stderr_file, STDERR_FILENO);
      }
      if (options.listen_socket >= 0) {
        const int passed = 3;
        // dup2 clears close-on-exec on the copy; the same number keeps its flags.
        if (options.listen_socket == passed ? fcntl(passed, F_SETFD, 0) != 0 : dup2(options.listen_socket, passed) != passed)
          _exit(126);
        setenv("LISTEN_FDS", "1", 1);
        setenv("LISTEN_PID", std::to_string(getpid()).c_str(), 1);
      }
      if (options.second_socket >= 0) {
        const int passed = 4;
        if (options.second_socket == passed ? fcntl(passed, F_SETFD, 0) != 0
                                            : dup2(options.second_socket, passed) != passed)
          _exit(126);
      }
      if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
      for (const auto& [name, value] : options.env) {
        if (value) {
          setenv(name.c_str(), value->c_str(), 1);
        } else {
          unsetenv(name.c_str());
        }
      }
      // A program starts with SIGPIPE's default action, as from a shell, even
      // when the test ignores it (an ignored signal stays ignored across exec).
      ::signal(SIGPIPE, SIG_DFL);
      std::vector<char*> args;
      for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    if (options.pipe_stdin) {
      close(in_pipe[0]);
      stdin_fd_ = in_pipe[1];
    }
    if (options.pipe_stdout) {
      close(out_pipe[1]);
      stdout_fd_ = out_pipe[0];
    }
  }
  // Runs `body` in a forked child, which exits with what it returns (127 if
  // it throws: the child must never return into the test).
  explicit Process(const std::function<int()>& body) {
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      try {
        _exit(body());
      } catch (...) {
        _exit(127);
      }
    }
  }
  ~Process() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (stdin_fd_ >= 0) close(stdin_fd_);
    if (stdout_fd_ >= 0) close(stdout_fd_);
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  void write_line(const std::string& line) {
    const std::string text = line + "\n";
    if (::write(stdin_fd_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      throw std::runtime_error("write to child failed");
    }
  }

  // Reads piped stdout until `done(all output so far)` or `timeout` passes.
  template <typename Done>
  bool wait_for_output(Done done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    fcntl(stdout_fd_, F_SETFL, fcntl(stdout_fd_, F_GETFL) | O_NONBLOCK);
    while (!done(stdout_text_)) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      char buffer[256];
      const ssize_t n = ::read(stdout_fd_, buffer, sizeof buffer);
      if (n > 0) {
        stdout_text_.append(buffer, static_cast<size_t>(n));
      } else if (n == 0) {
        return done(stdout_text_);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    return true;
  }
  bool wait_for_line(const std::string& line, std::chrono::milliseconds timeout) {
    return wait_for_output(
        [&](const std::string& out) { return out.find(line + "\n") != std::string::npos; }, timeout);
  }
  // Piped stdout as far as it has arrived, without waiting.
  const std::string& stdout_so_far() {
    if (stdout_fd_ < 0) return stdout_text_;
    fcntl(stdout_fd_, F_SETFL, fcntl(stdout_fd_, F_GETFL) | O_NONBLOCK);
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(stdout_fd_, buffer, sizeof buffer)) > 0) stdout_text_.append(buffer, static_cast<size_t>(n));
    return stdout_text_;
  }
  // Closes this end of the stdout pipe: the child's next write to it fails (EPIPE).
  void close_stdout() {
    if (stdout_fd_ >= 0) close(stdout_fd_);
    stdout_fd_ = -1;
  }
  // All of piped stdout, read to its end; call after wait().
  const std::string& piped_stdout() {
    wait_for_output([](const std::string&) { return false; }, std::chrono::seconds(5));
    return stdout_text_;
  }

  // Whether the child has ended within `timeout`; it is reaped then, and left
  // running otherwise.
  bool wait_for_end(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
      int status = 0;
      const pid_t done = waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        status_ = status;
      } else if (done < 0 || std::chrono::steady_clock::now() >= deadline) {
        return false;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    return true;
  }
  bool running() { return !wait_for_end(std::chrono::milliseconds(0)); }
  pid_t pid() const { return pid_; }

  // The exit code, or nullopt if the child did not end within `timeout`
  // (it is then killed) or ended by a signal.
  std::optional<int> wait(std::chrono::milliseconds timeout) {
    if (!wait_for_end(timeout)) {
      kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
      status_ = status;
      return std::nullopt;
    }
    return exit_code();
  }

  // How an ended child ended: its exit code, or the signal that ended it.
  std::optional<int> exit_code() const {
    if (!status_ || !WIFEXITED(*status_)) return std::nullopt;
    return WEXITSTATUS(*status_);
  }
  std::optional<int> end_signal() const {
    if (!status_ || !WIFSIGNALED(*status_)) return std::nullopt;
    return WTERMSIG(*status_);
  }

  void signal(int number) {
    if (!status_) kill(pid_, number);
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  std::string stdout_text_;
};

}  // namespace wurlix::test
