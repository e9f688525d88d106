/*
 * Starts a program with posix_spawn, talks to it through pipes and makes sure it is reaped. The
 * parent keeps one end of each pipe: read_line() drains the child's output through a buffer that
 * outlives the call, and close_stdin() signals end of input. stop() is the only place that waits
 * for the child, and it records this in reaped_, which the destructor and peak_rss() consult
 * before using the pid. The free functions below answer small questions about processes, ports and
 * paths.
 */
#include "child_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace cv::bench {

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::map<std::string, std::string>& env,
                           const std::string& log_path) {
  int in[2], out[2];
  // Close-on-exec keeps the parent's pipe ends out of the child. If the child inherited the write
  // end of its own stdin, it would not see end of file when the parent closes its copy. The dup2
  // actions below give it plain descriptors 0 and 1.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));

  std::map<std::string, std::string> merged;
  // The inherited environment goes in first so that the entries of env can replace or erase it.
  for (char** e = environ; *e; ++e) {
    const std::string kv = *e;
    const auto eq = kv.find('=');
    if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) {
    if (v.empty()) merged.erase(k);
    else merged[k] = v;
  }
  std::vector<std::string> env_text;
  for (const auto& [k, v] : merged) env_text.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  // Pointers are taken only once env_text is full, since a growing vector would move its strings
  // and leave them dangling. The same holds for argv_copy, which exists because the call wants
  // mutable char pointers.
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& s : argv_copy) args.push_back(s.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  if (log_path.empty()) {
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0600);
    // File actions run in the order added, so descriptor 1 is already the log when it is copied to
    // stderr.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  // The path is used as given, with no PATH search. The error comes back as the return value, not
  // in errno. The child's pipe ends are closed here afterwards; a write end left open would keep
  // read_line() from seeing end of file.
  const int rc = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  }
  in_ = in[1];
  out_ = out[0];
}

ChildProcess::~ChildProcess() {
  // A child still running gets 3 s to end after SIGTERM, so the destructor can block that long.
  if (!reaped_ && pid_ > 0) stop(SIGTERM, 3000);
  if (in_ >= 0) ::close(in_);
  if (out_ >= 0) ::close(out_);
}

// Bytes read past a newline stay in pending_ for the next call, so one read of "a\nb\n" serves two
// calls. Buffered lines are looked for before the deadline, so they are returned even with a
// timeout of 0. Text without a final newline is not returned when the pipe closes.
std::string ChildProcess::read_line(int timeout_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const auto nl = pending_.find('\n');
    if (nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          end - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0 || out_ < 0) return {};
    pollfd p{out_, POLLIN, 0};
    // A timeout or an interrupted poll goes round again, and the deadline check above ends the
    // loop.
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[4096];
    const auto got = ::read(out_, buf, sizeof buf);
    if (got <= 0) {
      if (got < 0 && errno == EINTR) continue;
      return {};
    }
    pending_.append(buf, static_cast<std::size_t>(got));
  }
}

void ChildProcess::close_stdin() {
  if (in_ >= 0) ::close(in_);
  // The -1 makes a second call, or the destructor, skip a descriptor number that may since belong
  // to something else.
  in_ = -1;
}

int ChildProcess::stop(int sig, int timeout_ms) {
  // A repeated call returns 0, not the status of the first one.
  if (reaped_ || pid_ <= 0) return 0;
  close_stdin();
  ::kill(pid_, sig);
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  int status = 0;
  for (;;) {
    // waitpid has no timeout of its own, so it is polled every 10 ms until the deadline.
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    if (std::chrono::steady_clock::now() >= end) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      reaped_ = true;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Once reaped, the pid may be reused by the system; the flag keeps later calls from signalling
  // or measuring a stranger.
  reaped_ = true;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::int64_t ChildProcess::peak_rss() const {
  return reaped_ ? 0 : proc_status_bytes(pid_, "VmHWM:");
}

std::int64_t proc_status_bytes(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) != 0) continue;
    // stoll skips the leading blanks and stops at the unit: "VmHWM:  2048 kB" gives 2097152.
    return std::stoll(line.substr(std::strlen(field))) * 1024;  // kB
  }
  return 0;
}

int free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  // sin_port stays 0, which asks the kernel to pick a free port at bind; getsockname then reads
  // which one it chose.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

std::string self_dir() {
  char buf[4096];
  const auto n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  // readlink adds no terminating zero, so the string is built from the returned length.
  std::string path(buf, static_cast<std::size_t>(n));
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

}  // namespace cv::bench
