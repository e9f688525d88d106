// Command line, banner and the process entry run as a child process.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "startup/cli.hpp"
#include "startup/console_mode.hpp"

namespace corvanta {
namespace {

namespace fs = std::filesystem;
using Action = CliChoice::Action;

// Arguments are read in order. A version flag or an unknown word settles the result on the spot,
// while a console flag lets the reading go on. So `--headless -v x` gives print_version without
// reaching x, and `word --version` stops at word. Matching is exact: `--VERSION` and `-version`
// are both unknown.
TEST(CliTest, ArgumentsDecideLeftToRight) {
  const struct {
    std::vector<std::string_view> args;
    Action action;
    // Carries the offending argument verbatim. An empty argument is unknown too, so this string
    // alone can't tell that case from success, and the action has to be compared as well.
    std::string unknown;
  } cases[] = {
      {{}, Action::tray, ""},
      {{"-v"}, Action::print_version, ""},
      {{"-V"}, Action::print_version, ""},
      {{"--version"}, Action::print_version, ""},
      {{"--headless"}, Action::console, ""},
      {{"--console"}, Action::console, ""},
      {{"--console", "--console"}, Action::console, ""},
      {{"--console", "--headless"}, Action::console, ""},
      {{"--bogus"}, Action::unknown_flag, "--bogus"},
      {{"--console", "word"}, Action::unknown_flag, "word"},
      {{"word", "--version"}, Action::unknown_flag, "word"},
      {{"--version", "word"}, Action::print_version, ""},
      {{"--headless", "-v", "x"}, Action::print_version, ""},
      {{"-version"}, Action::unknown_flag, "-version"},
      {{"--VERSION"}, Action::unknown_flag, "--VERSION"},
      {{""}, Action::unknown_flag, ""},
  };
  for (const auto& c : cases) {
    CliChoice got = parse_cli(c.args);
    EXPECT_EQ(got.action, c.action) << testing::PrintToString(c.args);
    EXPECT_EQ(got.unknown, c.unknown);
  }
  EXPECT_EQ(unknown_flag_line("--bogus"), "[corvanta] unknown CLI flag: --bogus");
}

// An empty list and a list whose first entry is empty must give the same line. With several URLs
// just the first is shown.
TEST(BannerTest, UrlPartOnlyWithAFirstUrl) {
  EXPECT_EQ(banner_line(8090, false, "/d", {}), "[corvanta 0.1.8] port=:8090 tls=false data=/d");
  EXPECT_EQ(banner_line(8090, false, "/d", {""}), "[corvanta 0.1.8] port=:8090 tls=false data=/d");
  EXPECT_EQ(banner_line(443, true, "/d", {"https://a", "http://b"}),
            "[corvanta 0.1.8] port=:443 tls=true data=/d url=https://a");
}

// A child run of the corvanta executable with its own environment.
class Child {
 public:
  Child(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
    int out[2], errp[2];
    // A failed pipe leaves pid_ at -1, which started() reports, so tests check started() before
    // they read output or wait.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(errp, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // dup2 leaves descriptors 1 and 2 open across exec, while the original pipe ends close there
    // because of O_CLOEXEC. The child therefore holds no extra copy of a write end that could
    // delay end of file.
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, errp[1], 2);
    std::string bin = binary().string();
    std::vector<std::string> argv_s{bin};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<std::string> env_s;
    for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
    // Sanitizer settings follow the parent so the child behaves the same.
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
      if (const char* v = std::getenv(keep); v && !env.count(keep)) env_s.push_back(std::string(keep) + "=" + v);
    // These arrays hold raw pointers into argv_s and env_s, so both lists must be complete by now;
    // a later push_back could move the strings. posix_spawn finds the end of each array by its
    // null entry.
    std::vector<char*> argv, envp;
    for (auto& s : argv_s) argv.push_back(s.data());
    for (auto& s : env_s) envp.push_back(s.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    // The parent has to give up its write ends, or the pipes would stay open after the child exits
    // and pump() would not see end of file.
    close(out[1]);
    close(errp[1]);
    out_fd_ = out[0];
    err_fd_ = errp[0];
  }
  ~Child() {
    // exited_ is set once finish() has reaped the child. Without that check the signal could hit
    // an unrelated process that was given the same pid. A child that wasn't reaped is killed and
    // waited for, so no zombie stays behind.
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0) close(out_fd_);
    if (err_fd_ >= 0) close(err_fd_);
  }

  // CORVANTA_BIN wins when set. Otherwise the path comes from the running test binary:
  // /b/tests/core/core_tests goes up three parents to /b, giving /b/corvanta.
  static fs::path binary() {
    if (const char* b = std::getenv("CORVANTA_BIN")) return b;
    // tests/core/core_tests sits two levels below the build root.
    return fs::read_symlink("/proc/self/exe").parent_path().parent_path().parent_path() / "corvanta";
  }

  bool started() const { return pid_ > 0; }

  // Reads until stdout holds a full line or both pipes close.
  bool wait_stdout_line() {
    return pump([&] { return out_.find('\n') != std::string::npos; });
  }

  // Reads everything and reaps the child; the exit status, or -1.
  int finish() {
    // The predicate is never satisfied, so reading goes on until both pipes close. It must come
    // before waitpid, because a child blocked on a full pipe would not get to exit.
    pump([] { return false; });
    int status = 0;
    if (waitpid(pid_, &status, 0) != pid_) return -1;
    exited_ = true;
    // Death by a signal also gives -1, so an expected status of 0 proves the child ended by
    // itself.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  void signal(int sig) { kill(pid_, sig); }
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  // Guards a stuck child; never part of an assertion about timing.
  static constexpr auto kGuard = std::chrono::seconds(30);

  // Reads both pipes until done() holds, and returns false on end of file, a poll error or the
  // deadline. done() is tested first, so text that is already buffered satisfies it without
  // another poll. Both pipes are served together because a child stuck on a full stderr would not
  // finish its stdout line.
  template <class Done>
  bool pump(Done done) {
    auto deadline = std::chrono::steady_clock::now() + kGuard;
    while (!done()) {
      // A closed pipe has descriptor -1, which poll skips, so the other one can still be waited
      // for.
      pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
      if (out_fd_ < 0 && err_fd_ < 0) return false;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      int n = poll(fds, 2, static_cast<int>(left.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      drain(fds[0], out_fd_, out_);
      drain(fds[1], err_fd_, err_);
    }
    return true;
  }
  static void drain(const pollfd& p, int& fd, std::string& into) {
    // A hang-up must lead to a read as well: the pipe may still hold data, and only a read of zero
    // bytes shows that it is used up.
    if (fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) return;
    char buf[4096];
    // One read per round is enough. Whatever exceeds the buffer stays in the pipe, and the next
    // poll reports it at once.
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<std::size_t>(n));
    } else {
      close(fd);
      // fd is a reference to the member, so this marks the pipe as finished for pump() and keeps
      // the destructor from closing it twice.
      fd = -1;
    }
  }

  pid_t pid_ = -1;
  bool exited_ = false;
  int out_fd_ = -1, err_fd_ = -1;
  std::string out_, err_;
};

// Gives each test its own temporary root, which is removed at the end. The data directory below it
// is not created here, so its absence after a run shows that the child stopped before touching the
// disk.
class EntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(Child::binary()))
        << "build the corvanta target (or set CORVANTA_BIN): " << Child::binary();
    std::random_device rd;
    root_ = fs::temp_directory_path() / ("cv-entry-" + std::to_string(rd()));
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // The child's whole environment: loopback only, no DHT, no port mapping,
  // no trackers.
  std::map<std::string, std::string> base_env() const {
    std::ofstream(root_ / "trackers.txt") << "# no trackers: loopback swarms only\n";
    return {{"HOST", "127.0.0.1"},
            {"DIRECT_TLS_COORDINATOR_URL", "off"},
            {"ENGINE_DHT", "0"},
            {"CORVANTA_UPNP", "0"},
            {"ENGINE_PEER_LISTEN", "127.0.0.1"},
            {"ENGINE_PEER_PORT", std::to_string(free_port())},
            {"ENGINE_TRACKERS_FILE", (root_ / "trackers.txt").string()},
            {"ENGINE_MEM_TOTAL_MB", "256"},
            {"DATA_DIR", (root_ / "data" / "nested").string()}};
  }

  // A loopback port that was free a moment ago.
  static std::uint16_t free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    // The port field stays zero, which asks the kernel to choose one; getsockname then tells
    // which. If either call fails the result is 0.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    std::uint16_t port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
    close(fd);
    return port;
  }

  fs::path root_;
};

TEST_F(EntryTest, VersionAndUnknownFlags) {
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {{"-v"}, 0, "corvanta 0.1.8\n", ""},
      {{"-V"}, 0, "corvanta 0.1.8\n", ""},
      {{"--version", "--bogus"}, 0, "corvanta 0.1.8\n", ""},
      {{"--bogus"}, 2, "", "[corvanta] unknown CLI flag: --bogus\n"},
      {{"--console", "word"}, 2, "", "[corvanta] unknown CLI flag: word\n"},
      {{"word", "--version"}, 2, "", "[corvanta] unknown CLI flag: word\n"},
  };
  for (const auto& c : cases) {
    auto env = base_env();
    env["PORT"] = "0";  // the version and flag checks come before the environment
    Child child(c.args, env);
    ASSERT_TRUE(child.started());
    EXPECT_EQ(child.finish(), c.status) << testing::PrintToString(c.args);
    EXPECT_EQ(child.out(), c.out);
    EXPECT_EQ(child.err(), c.err);
  }
  // No row may leave a data directory behind, including the ones that print the version and
  // succeed.
  EXPECT_FALSE(fs::exists(root_ / "data"));
}

// Port 0 is a readable number outside the range, while 65536 is rejected as invalid, so the two
// give different messages. Both exit with 2, as does the storage setting.
TEST_F(EntryTest, BadConfigurationExitsTwoBeforeCreatingAnything) {
  const struct {
    const char* var;
    const char* value;
    const char* err;
  } cases[] = {
      {"PORT", "0", "[corvanta] PORT must be 1..=65535\n"},
      {"PORT", "65536", "[corvanta] invalid PORT: 65536\n"},
      {"ENGINE_STORAGE", "disk",
       "[corvanta] ENGINE_STORAGE_MODE=disk is unsupported; only 'memory' is allowed\n"},
  };
  for (const auto& c : cases) {
    auto env = base_env();
    env[c.var] = c.value;
    Child child({"--headless"}, env);
    ASSERT_TRUE(child.started());
    EXPECT_EQ(child.finish(), 2) << c.var;
    EXPECT_EQ(child.err(), c.err);
    EXPECT_EQ(child.out(), "");
  }
  EXPECT_FALSE(fs::exists(root_ / "data"));
}

TEST_F(EntryTest, ConsoleModePrintsBannerAndEndsOnSignal) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    // The second signal needs a fresh directory, or the checks below would pass on what the first
    // child left.
    fs::remove_all(root_ / "data");
    auto env = base_env();
    std::string port = std::to_string(free_port());
    // The blanks around the number must be accepted, and the banner below has to show the port
    // without them.
    env["PORT"] = " " + port + " ";
    Child child({"--console", "--headless"}, env);
    ASSERT_TRUE(child.started());
    // The signal is sent only after the banner line has arrived, so it reaches a child that has
    // come up and not one still starting.
    ASSERT_TRUE(child.wait_stdout_line()) << child.err();
    // A machine with a LAN address also shows its first server URL.
    std::string banner = "[corvanta 0.1.8] port=:" + port + " tls=false data=" +
                         (root_ / "data" / "nested").string();
    EXPECT_EQ(child.out().rfind(banner, 0), 0u) << child.out();
    // The min keeps substr from throwing when the output is shorter than the banner, so a failed
    // comparison is reported and not an exception.
    std::string rest = child.out().substr(std::min(banner.size(), child.out().size()));
    EXPECT_TRUE(rest == "\n" || rest.rfind(" url=http://", 0) == 0) << child.out();
    EXPECT_TRUE(fs::is_directory(root_ / "data" / "nested"));
    EXPECT_TRUE(fs::exists(root_ / "data" / "nested" / "corvanta.sqlite"));
    child.signal(sig);
    EXPECT_EQ(child.finish(), 0) << child.err();
    // The shutdown drained the engine in time.
    EXPECT_EQ(child.err().find("engine calls still running"), std::string::npos) << child.err();
    EXPECT_EQ(child.err().find("startup failed"), std::string::npos) << child.err();
  }
}

// A directory can't be created beneath a regular file, whatever rights the test runs with. This
// failure exits with 1, while bad flags and bad settings exit with 2.
TEST_F(EntryTest, UnusableDataDirectoryFailsStartup) {
  auto env = base_env();
  fs::path file = root_ / "plain-file";
  { FILE* f = std::fopen(file.c_str(), "w"); std::fclose(f); }
  env["DATA_DIR"] = (file / "sub").string();
  Child child({"--headless"}, env);
  ASSERT_TRUE(child.started());
  EXPECT_EQ(child.finish(), 1);
  EXPECT_EQ(child.err().rfind("[corvanta] startup failed: create DATA_DIR: ", 0), 0u) << child.err();
}

#ifndef _WIN32
TEST_F(EntryTest, NoArgumentAsksForConsoleModeWithoutATray) {
  Child child({}, base_env());
  ASSERT_TRUE(child.started());
  EXPECT_EQ(child.finish(), 1);
  EXPECT_EQ(child.err(), "[corvanta] tray failed: tray mode needs Windows; start with --headless or --console\n");
}
#endif

}  // namespace
}  // namespace corvanta
