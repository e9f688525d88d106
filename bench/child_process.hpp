#pragma once
// A program the benches start beside themselves (the loopback seeder, the
// server, the bench itself for a run measured alone): argv only, never a
// shell; its stdin and stdout are pipes to us, stderr is ours.
#include <utility>

#include <csignal>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <sys/types.h>

namespace cv::bench {

class ChildProcess {
 public:
  // Starts `argv` (argv[0] a path) with the environment of this process,
  // changed by `env` (an empty value removes the variable). With `log_path`
  // the child's stdout and stderr go to that file instead (nothing to read).
  ChildProcess(const std::vector<std::string>& argv,
               const std::map<std::string, std::string>& env = {},
               const std::string& log_path = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // One line of the child's stdout without its newline; empty when the pipe
  // closed or `timeout_ms` passed first.
  std::string read_line(int timeout_ms);
  // Closes the child's stdin (the seeder's usual stop).
  void close_stdin();
  // Sends `sig`, waits up to `timeout_ms`, then SIGKILL; the exit status, or
  // -1 when it had to be killed.
  int stop(int sig = SIGTERM, int timeout_ms = 5000);
  // Peak resident memory (VmHWM) of the running child in bytes, 0 when unknown.
  std::int64_t peak_rss() const;

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string pending_;
  bool reaped_ = false;
};

// VmHWM or VmRSS of a process in bytes (`field` "VmHWM:" or "VmRSS:").
std::int64_t proc_status_bytes(pid_t pid, const char* field);

// A TCP port free on 127.0.0.1 when asked (0 when none).
int free_loopback_port();

// The directory of the running bench binary.
std::string self_dir();

}  // namespace cv::bench
