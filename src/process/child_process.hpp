#pragma once
// Outside programs (ffprobe, ffmpeg) as child processes. A child is started
// from an argv with an absolute executable path, never through a shell; its
// standard input reads nothing, standard output and error are pipes, every
// other descriptor is closed, its environment holds only PATH, the library
// path and the C locale, and it leads a process group of its own. A
// time limit, a cancel or dropping the handle kills that whole group and
// reaps the child, so neither a zombie nor an orphan is left behind.
#include <utility>  // before Asio (g++ 12)

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "async/cancel.hpp"
#include "lib/result.hpp"

namespace corvanta::process {

using Pipe = boost::asio::posix::stream_descriptor;

struct Command {
  std::filesystem::path program;  // absolute; never looked up in PATH
  std::vector<std::string> args;  // argv[1] onwards
};

struct ExitStatus {
  int code = -1;   // the exit code; -1 when a signal ended the child
  int signal = 0;  // the signal that ended it; 0 when it exited
  bool success() const { return signal == 0 && code == 0; }
};

enum class WaitFailure { timed_out, cancelled, failed };
struct WaitError {
  WaitFailure kind = WaitFailure::failed;
  std::string message;
};

class ChildProcess {
 public:
  // Starts the command; the error is the system's text (or why the path was
  // refused). The pipes and the exit wait run on `ex`.
  static Result<std::unique_ptr<ChildProcess>, std::string> start(
      const boost::asio::any_io_executor& ex, const Command& command);

  // Kills the group and reaps the child when that has not happened yet.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The read ends of the child's standard output and error; none once taken.
  std::optional<Pipe> take_stdout();
  std::optional<Pipe> take_stderr();

  // SIGKILL to the child's process group; nothing once the child is reaped.
  // Any thread.
  void kill_group();
  bool reaped() const;

  // Waits up to `limit` for the child to exit and reaps it. When the limit
  // passes or the token is raised first, the group is killed and the child
  // reaped before the error comes back. At most one wait at a time.
  boost::asio::awaitable<Result<ExitStatus, WaitError>> wait_exit(
      std::chrono::steady_clock::duration limit, async::CancelToken cancel = {});

 private:
  ChildProcess(const boost::asio::any_io_executor& ex, pid_t pid, int pidfd, int out_fd, int err_fd);
  // Blocking; the child has exited or was just killed.
  ExitStatus reap_now();

  boost::asio::strand<boost::asio::any_io_executor> strand_;
  pid_t pid_;
  std::shared_ptr<Pipe> exit_fd_;  // pidfd: readable once the child has exited
  std::optional<Pipe> stdout_;
  std::optional<Pipe> stderr_;
  mutable std::mutex mu_;
  bool reaped_ = false;
  ExitStatus status_;
};

}  // namespace corvanta::process
