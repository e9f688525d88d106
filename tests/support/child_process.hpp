#pragma once
// Child processes for the end-to-end tests: started with posix_spawn from an
// argv (never a shell), stdout read line by line on a thread of its own,
// stderr kept in a file, stdin a pipe held open until close_stdin().
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace cv::test_support {

using Environment = std::map<std::string, std::string>;

// This process's environment as a map.
Environment current_environment();
// This process's environment with `changes` laid over it; an empty value
// removes the variable.
Environment changed_environment(const Environment& changes);

// VmHWM or VmRSS of a running process in bytes (`field` "VmHWM:" or
// "VmRSS:"); 0 when unknown.
std::int64_t proc_status_bytes(pid_t pid, const char* field);

class ChildProcess {
 public:
  // Starts argv[0] (a path, or a name looked up in PATH) with exactly `env`.
  // With `log_path` the child's stdout and stderr are both appended to that
  // file, which stays afterwards (no stdout lines; stderr_text() reads it).
  // Throws std::runtime_error when it cannot start.
  ChildProcess(const std::vector<std::string>& argv, const Environment& env,
               const std::string& log_path = {});
  // Kills (SIGKILL) and reaps a child that is still running.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The first stdout line (whole lines, without the newline) for which `want`
  // holds, waiting up to `limit`; none when it does not come or stdout ends.
  std::optional<std::string> wait_for_line(const std::function<bool(const std::string&)>& want,
                                           std::chrono::milliseconds limit);
  std::vector<std::string> stdout_lines() const;
  // What the child wrote to stderr so far.
  std::string stderr_text() const;

  void send_signal(int sig);
  void close_stdin();
  // The raw wait status once the child has ended, waiting up to `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit);
  bool running();
  // Closes stdin, sends `sig` and waits up to `limit`, then SIGKILL: the raw
  // wait status, none when it had to be killed.
  std::optional<int> stop(int sig, std::chrono::milliseconds limit);

 private:
  void read_stdout(int fd);
  bool reap(bool block);

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::string stderr_path_;
  bool keep_stderr_file_ = false;
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool stdout_closed_ = false;
  std::optional<int> status_;
};

struct RunResult {
  int status = -1;  // raw wait status; -1 when it timed out and was killed
  std::string out;
  std::string err;
  bool exited_zero() const;
};

// Runs argv to its end (killed after `limit`), with stdin from /dev/null.
RunResult run_to_end(const std::vector<std::string>& argv, const Environment& env,
                     std::chrono::milliseconds limit = std::chrono::milliseconds(60000));

}  // namespace cv::test_support
