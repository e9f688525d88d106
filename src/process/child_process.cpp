#include "process/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "async/parked_handler.hpp"

namespace corvanta::process {

namespace asio = boost::asio;

namespace {

std::string system_text(int code) { return std::system_category().message(code); }

// A descriptor that closes itself unless released.
struct OwnedFd {
  int fd = -1;
  OwnedFd() = default;
  explicit OwnedFd(int f) : fd(f) {}
  OwnedFd(OwnedFd&& o) noexcept : fd(o.release()) {}
  OwnedFd& operator=(OwnedFd&&) = delete;
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

// A close-on-exec pipe whose ends lie above the standard descriptors, so the
// child's dup2 onto 0..2 can never clobber one of them.
Result<std::pair<OwnedFd, OwnedFd>, std::string> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return err(system_text(errno));
  OwnedFd ends[2] = {OwnedFd(fds[0]), OwnedFd(fds[1])};
  for (auto& end : ends) {
    if (end.fd > 2) continue;
    int moved = ::fcntl(end.fd, F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return err(system_text(errno));
    ::close(end.release());
    end.fd = moved;
  }
  return std::pair<OwnedFd, OwnedFd>(std::move(ends[0]), std::move(ends[1]));
}

class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
};

int prepare(SpawnSetup& s, int out_w, int err_w) {
  int rc = posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&s.actions, out_w, 1);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&s.actions, err_w, 2);
  // Whatever the server has open (sockets, the database, the engine's
  // files) stays out of the child.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);
  if (rc != 0) return rc;
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&defaults, sig);
  rc = posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                             POSIX_SPAWN_SETSIGDEF);
  if (rc == 0) rc = posix_spawnattr_setpgroup(&s.attr, 0);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&s.attr, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&s.attr, &defaults);
  return rc;
}

// The child's whole environment. ffprobe and ffmpeg parse hostile media, so
// none of the server's credentials, keys or settings reach them, and no proxy
// variable either: ffmpeg would route its loopback stream URL through an
// http_proxy. PATH and the library path are what a tool needs to start; the C
// locale keeps its messages, which end up in our error texts, in plain bytes.
std::vector<std::string> child_environment() {
  std::vector<std::string> env;
  for (const char* name : {"PATH", "LD_LIBRARY_PATH"}) {
    const char* value = ::getenv(name);
    if (value != nullptr) env.push_back(std::string(name) + "=" + value);
  }
  env.push_back("LC_ALL=C");
  return env;
}

ExitStatus decode(int status) {
  ExitStatus out;
  if (WIFEXITED(status)) {
    out.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    out.signal = WTERMSIG(status);
  }
  return out;
}

enum class Ended { exited, timed_out, cancelled, failed };

// The exit wait: the pidfd turning readable, the time limit or the cancel,
// whichever comes first; everything runs on the child's strand.
struct ExitRace : std::enable_shared_from_this<ExitRace> {
  ExitRace(asio::strand<asio::any_io_executor> s, std::shared_ptr<Pipe> fd)
      : strand(std::move(s)), timer(strand), exit_fd(std::move(fd)) {}
  // On the strand, so that a cancel raised at any moment finds the race
  // either not yet registered (and is seen here) or registered.
  void begin(std::chrono::steady_clock::duration limit, const async::CancelToken& cancel) {
    if (done) return;
    auto self = shared_from_this();
    std::weak_ptr<ExitRace> weak = self;
    registration = cancel.on_cancel([weak] {
      if (auto race = weak.lock()) asio::post(race->strand, [race] { race->finish(Ended::cancelled, {}); });
    });
    if (done) return;
    exit_fd->async_wait(Pipe::wait_read, [self](boost::system::error_code ec) {
      self->finish(ec ? Ended::failed : Ended::exited, ec);
    });
    timer.expires_after(limit);
    timer.async_wait([self](boost::system::error_code ec) {
      if (!ec) self->finish(Ended::timed_out, {});
    });
  }
  void finish(Ended how, boost::system::error_code ec) {
    if (done) return;
    done = true;
    registration.reset();
    timer.cancel();
    boost::system::error_code ignored;
    exit_fd->cancel(ignored);
    waiter.complete(std::pair<Ended, boost::system::error_code>(how, ec));
  }
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
  std::shared_ptr<Pipe> exit_fd;
  bool done = false;
  async::detail::ParkedHandler<std::pair<Ended, boost::system::error_code>> waiter;
  async::CancelRegistration registration;
};

}  // namespace

Result<std::unique_ptr<ChildProcess>, std::string> ChildProcess::start(
    const asio::any_io_executor& ex, const Command& command) {
  if (!command.program.is_absolute())
    return err("executable path is not absolute: " + command.program.string());
  auto out = make_pipe();
  if (!out) return err(std::move(out).error());
  auto errp = make_pipe();
  if (!errp) return err(std::move(errp).error());

  std::vector<std::string> argv_text;
  argv_text.reserve(command.args.size() + 1);
  argv_text.push_back(command.program.string());
  for (const auto& a : command.args) argv_text.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = child_environment();
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  SpawnSetup setup;
  int rc = prepare(setup, out->second.fd, errp->second.fd);
  if (rc != 0) return err(system_text(rc));
  pid_t pid = -1;
  rc = ::posix_spawn(&pid, argv_text[0].c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
  if (rc != 0) return err(system_text(rc));

  // glibc 2.36 declares pidfd_open without C linkage; the system call it is.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    int e = errno;
    ::kill(-pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return err(system_text(e));
  }
  // The write ends close here: only the child holds them now.
  return std::unique_ptr<ChildProcess>(
      new ChildProcess(ex, pid, pidfd, out->first.release(), errp->first.release()));
}

ChildProcess::ChildProcess(const asio::any_io_executor& ex, pid_t pid, int pidfd, int out_fd,
                           int err_fd)
    : strand_(asio::make_strand(ex)), pid_(pid) {
  exit_fd_ = std::make_shared<Pipe>(strand_, pidfd);
  stdout_.emplace(strand_, out_fd);
  stderr_.emplace(strand_, err_fd);
}

ChildProcess::~ChildProcess() {
  kill_group();
  reap_now();
  // The pidfd goes on the strand, where its waits ran.
  asio::post(strand_, [fd = std::move(exit_fd_)]() mutable {
    boost::system::error_code ignored;
    fd->close(ignored);
  });
}

std::optional<Pipe> ChildProcess::take_stdout() {
  auto taken = std::move(stdout_);
  stdout_.reset();
  return taken;
}

std::optional<Pipe> ChildProcess::take_stderr() {
  auto taken = std::move(stderr_);
  stderr_.reset();
  return taken;
}

void ChildProcess::kill_group() {
  std::lock_guard lock(mu_);
  // Until it is reaped the child's pid (and so its group id) cannot be reused.
  if (!reaped_) ::kill(-pid_, SIGKILL);
}

bool ChildProcess::reaped() const {
  std::lock_guard lock(mu_);
  return reaped_;
}

ExitStatus ChildProcess::reap_now() {
  std::lock_guard lock(mu_);
  if (reaped_) return status_;
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &status, 0);
  } while (got < 0 && errno == EINTR);
  reaped_ = true;
  status_ = got == pid_ ? decode(status) : ExitStatus{};
  return status_;
}

asio::awaitable<Result<ExitStatus, WaitError>> ChildProcess::wait_exit(
    std::chrono::steady_clock::duration limit, async::CancelToken cancel) {
  if (reaped()) co_return status_;
  auto race = std::make_shared<ExitRace>(strand_, exit_fd_);
  // Only begin, on the strand, can set off the wait's end, so the post is
  // the last thing this initiation does while its captures are alive.
  auto initiate = [race, limit, cancel](auto handler) {
    race->waiter = async::detail::ParkedHandler<std::pair<Ended, boost::system::error_code>>(std::move(handler));
    asio::post(race->strand, [race, limit, cancel] { race->begin(limit, cancel); });
  };
  auto [how, ec] = co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                                 void(std::pair<Ended, boost::system::error_code>)>(
      initiate, asio::use_awaitable);
  switch (how) {
    case Ended::exited:
      co_return reap_now();
    case Ended::timed_out:
      kill_group();
      reap_now();
      co_return err(WaitError{WaitFailure::timed_out, "timed out"});
    case Ended::cancelled:
      kill_group();
      reap_now();
      co_return err(WaitError{WaitFailure::cancelled, "cancelled"});
    case Ended::failed:
      break;
  }
  kill_group();
  reap_now();
  co_return err(WaitError{WaitFailure::failed, ec.message()});
}

}  // namespace corvanta::process
