/*
 * Starts a program with posix_spawnp, collects its output and waits for its end. A reader thread
 * splits stdout into lines_ under mu_ and signals changed_, on which wait_for_line sleeps, while
 * stderr goes to a file that is read on demand. Waiting for the process goes through reap, which
 * keeps the status, so a collected child is neither waited for nor signalled again. run_to_end
 * puts these steps together for programs that need no input.
 */
#include "support/child_process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace cv::test_support {
namespace {

// The pid keeps test processes apart and the counter the children of one process: the third stderr
// file of process 4242 is cv-child-stderr-4242-2.
std::string scratch_path(const char* kind) {
  static std::atomic<int> counter{0};
  return (std::filesystem::temp_directory_path() /
          ("cv-child-" + std::string(kind) + "-" + std::to_string(::getpid()) + "-" +
           std::to_string(counter++)))
      .string();
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

}  // namespace

Environment current_environment() {
  Environment env;
  for (char** e = environ; e && *e; ++e) {
    const std::string entry = *e;
    const auto eq = entry.find('=');
    // Split at the first '=', so "A=b=c" gives A the value "b=c".
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return env;
}

Environment changed_environment(const Environment& changes) {
  Environment env = current_environment();
  for (const auto& [name, value] : changes) {
    if (value.empty()) env.erase(name);
    else env[name] = value;
  }
  return env;
}

std::int64_t proc_status_bytes(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  const std::string prefix = field;
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) != 0) continue;
    try {
      // stoll skips the blanks before the number and stops at the unit: "VmRSS:   1234 kB" gives
      // 1234 * 1024 = 1263616.
      return std::stoll(line.substr(prefix.size())) * 1024;  // kB
    } catch (const std::exception&) {
      return 0;
    }
  }
  return 0;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const Environment& env,
                           const std::string& log_path) {
  if (argv.empty()) throw std::runtime_error("no program to start");
  int out_pipe[2], in_pipe[2];
  // Close-on-exec keeps these ends out of other children started meanwhile. One that inherited the
  // write end would keep this stdout from ever ending. The dup2 actions below give the child
  // copies without the flag.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    throw std::runtime_error("pipe failed");
  }
  keep_stderr_file_ = !log_path.empty();
  stderr_path_ = keep_stderr_file_ ? log_path : scratch_path("stderr");
  const int err_fd = ::open(stderr_path_.c_str(),
                            O_WRONLY | O_CREAT | O_CLOEXEC | (keep_stderr_file_ ? O_APPEND : O_TRUNC), 0600);
  // Only a log file the caller asked for stops the start. Without a scratch file the child simply
  // inherits this process's stderr.
  if (err_fd < 0 && keep_stderr_file_) {
    // Saved first, because the close calls may overwrite errno.
    const int open_error = errno;
    for (int fd : {out_pipe[0], out_pipe[1], in_pipe[0], in_pipe[1]}) ::close(fd);
    throw std::runtime_error("cannot open " + log_path + ": " + std::strerror(open_error));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  // With a log file the stdout pipe has no writer: the reader sees its end.
  posix_spawn_file_actions_adddup2(&actions, keep_stderr_file_ ? err_fd : out_pipe[1], 1);
  if (err_fd >= 0) posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  // The child starts with default signal handling and nothing blocked.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  // Pointers are taken only once env_text is complete, since a growing vector moves its strings
  // and would leave earlier pointers dangling.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  const int rc = ::posix_spawnp(&pid_, argv[0].c_str(), &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The child has its own copies now, so the parent closes its own. If it kept out_pipe[1],
  // read_stdout would never see the end of the pipe.
  posix_spawnattr_destroy(&attr);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  if (err_fd >= 0) ::close(err_fd);
  if (rc != 0) {
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    pid_ = -1;
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  }
  stdin_fd_ = in_pipe[1];
  reader_ = std::thread([this, fd = out_pipe[0]] { read_stdout(fd); });
}

ChildProcess::~ChildProcess() {
  // The child must be gone before the join below, because the reader thread runs until the write
  // end of stdout closes.
  if (pid_ > 0 && !reap(false)) {
    ::kill(pid_, SIGKILL);
    reap(true);
  }
  close_stdin();
  if (reader_.joinable()) reader_.join();
  std::error_code ec;
  if (!keep_stderr_file_) std::filesystem::remove(stderr_path_, ec);
}

void ChildProcess::read_stdout(int fd) {
  std::string pending;
  char buf[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    // A read can end anywhere in a line: "ab\ncd" yields "ab" and leaves "cd" pending, and a
    // following "e\n" completes it as "cde".
    pending.append(buf, static_cast<std::size_t>(got));
    std::size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::lock_guard lock(mu_);
      lines_.push_back(pending.substr(0, nl));
      pending.erase(0, nl + 1);
      changed_.notify_all();
    }
  }
  ::close(fd);
  std::lock_guard lock(mu_);
  // A last line without a newline still counts. It is added under the same lock as stdout_closed_,
  // so a waiter never sees the end without it.
  if (!pending.empty()) lines_.push_back(pending);
  stdout_closed_ = true;
  changed_.notify_all();
}

std::optional<std::string> ChildProcess::wait_for_line(
    const std::function<bool(const std::string&)>& want, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // Starts at the child's first line, so one printed before this call still matches, and each line
  // is tested once however often the wait wakes. `want` runs with mu_ held and must not call
  // stdout_lines().
  std::size_t seen = 0;
  std::optional<std::string> found;
  changed_.wait_for(lock, limit, [&] {
    for (; seen < lines_.size(); ++seen)
      if (want(lines_[seen])) {
        found = lines_[seen];
        return true;
      }
    return stdout_closed_;
  });
  return found;
}

std::vector<std::string> ChildProcess::stdout_lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::string ChildProcess::stderr_text() const { return read_file(stderr_path_); }

void ChildProcess::send_signal(int sig) {
  // Reaping first matters because the system may give a collected pid to another process. A child
  // that has ended but isn't collected keeps its pid.
  if (pid_ > 0 && !reap(false)) ::kill(pid_, sig);
}

void ChildProcess::close_stdin() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  stdin_fd_ = -1;
}

bool ChildProcess::reap(bool block) {
  // A second waitpid for a collected child would fail, so the first status is kept. With WNOHANG a
  // running child gives 0, which differs from pid_ and returns false.
  if (status_) return true;
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got != pid_) return false;
  status_ = status;
  return true;
}

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds limit) {
  // Polling waitpid keeps SIGCHLD free for whoever else runs children here.
  const auto end = std::chrono::steady_clock::now() + limit;
  // The child is checked before the clock, so even a limit of zero looks once.
  while (!reap(false)) {
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status_;
}

bool ChildProcess::running() { return pid_ > 0 && !reap(false); }

std::optional<int> ChildProcess::stop(int sig, std::chrono::milliseconds limit) {
  close_stdin();
  send_signal(sig);
  if (auto status = wait_exit(limit)) return status;
  send_signal(SIGKILL);
  wait_exit(std::chrono::seconds(10));
  return std::nullopt;
}

// The raw status is not the exit code, so the macros must decode it. The -1 of a run that timed
// out is ruled out first.
bool RunResult::exited_zero() const { return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0; }

RunResult run_to_end(const std::vector<std::string>& argv, const Environment& env,
                     std::chrono::milliseconds limit) {
  RunResult result;
  ChildProcess child(argv, env);
  // A child that reads stdin meets its end at once instead of waiting until the limit.
  child.close_stdin();
  if (auto status = child.wait_exit(limit)) {
    result.status = *status;
  } else {
    child.send_signal(SIGKILL);
    child.wait_exit(std::chrono::seconds(10));
  }
  // The reader thread has all of stdout once the pipe closes.
  child.wait_for_line([](const std::string&) { return false; }, std::chrono::seconds(10));
  // Each line gets a newline back, so output "a\nb" is returned as "a\nb\n".
  for (const auto& line : child.stdout_lines()) result.out += line + "\n";
  result.err = child.stderr_text();
  return result;
}

}  // namespace cv::test_support
