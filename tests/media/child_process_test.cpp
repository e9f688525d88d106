// The child-process layer: what a child inherits, its process group, the
// bounded concurrent reading of its pipes, and the kill on a time limit.
#include <utility>  // before Asio (g++ 12)

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "bridge/async_harness.hpp"
#include "media/script_dir.hpp"
#include "process/child_process.hpp"
#include "process/output_collect.hpp"

namespace corvanta::process {
namespace {

using namespace std::chrono_literals;
using corvanta::testing::Runtime;
using corvanta::testing::ScriptDir;

// Both results begin as errors, so a run that stops early can't be read as a success, and pid -1
// means no child was started.
struct Ran {
  Result<CollectedOutput, CollectError> output = err(CollectError{});
  Result<ExitStatus, WaitError> exit = err(WaitError{});
  pid_t pid = -1;
  bool reaped = false;
};

// Both arguments are taken by value, so they live in the coroutine frame and temporaries in the
// caller are fine. The limits are the bytes kept of stdout, the bytes kept of stderr, and the time
// allowed for reading.
boost::asio::awaitable<Ran> run(Command command, OutputLimits limits) {
  auto ex = co_await boost::asio::this_coro::executor;
  Ran ran;
  auto child = ChildProcess::start(ex, command);
  if (!child) {
    ran.output = err(CollectError{CollectFailure::read_failed, child.error()});
    co_return ran;
  }
  ran.pid = (*child)->pid();
  auto out = (*child)->take_stdout();
  auto errs = (*child)->take_stderr();
  ran.output = co_await collect_output(std::move(*out), std::move(*errs), limits);
  // The kill must come before the wait: after a failed read the child may still be running, and
  // wait_exit would otherwise sit out its own five seconds.
  if (!ran.output) (*child)->kill_group();
  ran.exit = co_await (*child)->wait_exit(5s);
  ran.reaped = (*child)->reaped();
  co_return ran;
}

class ChildProcessTest : public ::testing::Test {
 protected:
  Runtime rt{2};
  ScriptDir scripts;
};

TEST_F(ChildProcessTest, ArgvReachesTheChildUnchangedAndNoShellReadsIt) {
  // The brackets show where each argument begins and ends, so a split "a b" or a lost empty
  // argument would be visible.
  auto echo = scripts.script("args", R"(for a in "$@"; do printf '[%s]' "$a"; done)");
  auto ran = rt.run(run({echo, {"a b", "$(touch /tmp/never)", "'q'", ";", ""}}, {1024, 1024, 5s}));
  ASSERT_TRUE(ran.output) << ran.output.error().message;
  EXPECT_EQ(ran.output->out, "[a b][$(touch /tmp/never)]['q'][;][]");
  ASSERT_TRUE(ran.exit);
  EXPECT_TRUE(ran.exit->success());
  EXPECT_TRUE(ran.reaped);
}

TEST_F(ChildProcessTest, OnlyStandardDescriptorsAndAGroupOfItsOwn) {
  // A descriptor of ours without close-on-exec must not reach the child.
  int opened = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(opened, 0);
  // F_DUPFD returns the lowest free number from 77 up and leaves close-on-exec off. A high number
  // also avoids confusion with descriptors the shell opens for itself.
  int leaked = ::fcntl(opened, F_DUPFD, 77);
  ::close(opened);
  ASSERT_GE(leaked, 77);
  // $$ is the script's own pid, and field 5 of its stat line is the process group. The read
  // returns only because standard input is at its end; an open input would hang the script until
  // the limit.
  auto look = scripts.script("look", R"(
[ -e /proc/$$/fd/$1 ] && echo "leaked $1"
[ -e /proc/$$/fd/1 ] && [ -e /proc/$$/fd/2 ] && echo pipes
cut -d' ' -f5 /proc/$$/stat
echo $$
read x
echo "in:$x")");
  auto ran = rt.run(run({look, {std::to_string(leaked)}}, {1024, 1024, 5s}));
  ::close(leaked);
  ASSERT_TRUE(ran.output) << ran.output.error().message;
  // The pid is expected twice, first as the group id and then as the process id.
  std::string pid_text = std::to_string(ran.pid);
  // Its group id is its own pid; standard input reads nothing.
  EXPECT_EQ(ran.output->out, "pipes\n" + pid_text + "\n" + pid_text + "\nin:\n");
}

TEST_F(ChildProcessTest, ExitCodeAndSignalAreReported) {
  auto code = rt.run(run({scripts.script("three", "exit 3"), {}}, {16, 16, 5s}));
  ASSERT_TRUE(code.exit);
  EXPECT_EQ(code.exit->code, 3);
  EXPECT_FALSE(code.exit->success());
  // The script signals itself, so the shell dies from the signal and the status must carry a
  // signal, not an exit code.
  auto sig = rt.run(run({scripts.script("term", "kill -TERM $$"), {}}, {16, 16, 5s}));
  ASSERT_TRUE(sig.exit);
  EXPECT_EQ(sig.exit->signal, SIGTERM);
}

TEST_F(ChildProcessTest, ChattyChildIsReadToItsEndWithinTheBounds) {
  // 6 MiB on stdout and 1 MiB on stderr at once: neither pipe may stall.
  auto chatty = scripts.script(
      "chatty", "head -c 1048576 /dev/zero >&2 & head -c 6291456 /dev/zero | tr '\\0' 'x'; wait; echo done >&2");
  // Only 4 of 6 MiB and 64 KiB of 1 MiB are kept, yet the rest must still be read: a child blocked
  // on a full pipe would never exit.
  auto ran = rt.run(run({chatty, {}}, {4u << 20, 64u << 10, 30s}));
  ASSERT_TRUE(ran.output) << ran.output.error().message;
  EXPECT_EQ(ran.output->out.size(), 4u << 20);
  // stdout holds only "x", so any byte of stderr mixed into it would show up here.
  EXPECT_EQ(ran.output->out.find_first_not_of('x'), std::string::npos);
  EXPECT_EQ(ran.output->err.size(), 64u << 10);
  ASSERT_TRUE(ran.exit);
  EXPECT_TRUE(ran.exit->success());
}

TEST_F(ChildProcessTest, TimeLimitKillsTheWholeGroup) {
  auto pids = scripts.path("pids");
  // The background sleep is a grandchild that also holds the output pipes. Its pid goes to a file
  // because the test has no other way to learn it.
  auto hang = scripts.script("hang", "sleep 1000 & echo $! > " + pids.string() + "; echo started; sleep 1000");
  auto ran = rt.run(run({hang, {}}, {1024, 1024, 300ms}));
  ASSERT_FALSE(ran.output);
  EXPECT_EQ(ran.output.error().kind, CollectFailure::timed_out);
  EXPECT_TRUE(ran.reaped);
  EXPECT_TRUE(corvanta::testing::not_running(ran.pid));
  auto grandchild = corvanta::testing::read_text(pids);
  ASSERT_TRUE(grandchild && !grandchild->empty());
  const pid_t g = std::stoi(*grandchild);
  // The grandchild isn't ours to reap; another process collects it after the kill, so its end may
  // show a moment later. The direct child above is checked at once.
  EXPECT_TRUE(corvanta::testing::eventually([&] { return corvanta::testing::not_running(g); }));
}

TEST_F(ChildProcessTest, ExitWaitLimitAndCancelKillTheChild) {
  auto ex = rt.executor();
  auto body = [&](bool cancel_it) -> boost::asio::awaitable<std::pair<WaitFailure, pid_t>> {
    auto child = ChildProcess::start(ex, {"/bin/sleep", {"1000"}});
    // The ASSERT macros contain a plain return, which a coroutine doesn't allow, so EXPECT is used
    // inside the body.
    EXPECT_TRUE(child);
    async::CancelSignal signal;
    if (cancel_it) signal.cancel();
    // With cancellation the limit is a distant 60 seconds, so only the signal, already set before
    // the wait, can end it quickly. Without it the 200 ms limit does.
    auto waited = co_await (*child)->wait_exit(cancel_it ? 60s : 200ms, signal.token());
    EXPECT_FALSE(waited);
    EXPECT_TRUE((*child)->reaped());
    // An unexpected normal exit is mapped to failed, which matches neither of the kinds expected
    // below.
    co_return std::pair(waited ? WaitFailure::failed : waited.error().kind, (*child)->pid());
  };
  auto limited = rt.run(body(false));
  EXPECT_EQ(limited.first, WaitFailure::timed_out);
  EXPECT_TRUE(corvanta::testing::not_running(limited.second));
  auto cancelled = rt.run(body(true));
  EXPECT_EQ(cancelled.first, WaitFailure::cancelled);
  EXPECT_TRUE(corvanta::testing::not_running(cancelled.second));
}

TEST_F(ChildProcessTest, DroppedHandleKillsAndReaps) {
  pid_t pid = -1;
  {
    auto child = ChildProcess::start(rt.executor(), {"/bin/sleep", {"1000"}});
    ASSERT_TRUE(child);
    pid = (*child)->pid();
  }
  // This is checked without any retry, so leaving the scope must itself kill the child and wait
  // for it.
  EXPECT_TRUE(corvanta::testing::not_running(pid));
  // Signal 0 only tests whether the pid exists, and it would still succeed for a zombie.
  EXPECT_NE(::kill(pid, 0), 0);  // reaped: not even a zombie of ours
}

TEST_F(ChildProcessTest, RefusesRelativeAndMissingPrograms) {
  // A bare name isn't looked up in PATH; it is refused before anything runs.
  auto relative = ChildProcess::start(rt.executor(), {"sleep", {"1"}});
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error(), "executable path is not absolute: sleep");
  // A program that can't be executed is reported by start itself, with the system's error text,
  // and not later as an exit code.
  auto missing = ChildProcess::start(rt.executor(), {scripts.path("nothing"), {}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
}

TEST_F(ChildProcessTest, ReadBoundedKeepsTheFirstBytes) {
  auto ex = rt.executor();
  auto body = [&]() -> boost::asio::awaitable<Result<std::string, std::string>> {
    // The output is far larger than a pipe holds, so it continues long after the six bytes that
    // are kept: three digits, each with its newline.
    auto child = ChildProcess::start(ex, {scripts.script("many", "seq 1 100000"), {}});
    EXPECT_TRUE(child);
    auto got = co_await read_bounded(std::move(*(*child)->take_stdout()), 6);
    co_await (*child)->wait_exit(5s);
    co_return got;
  };
  auto got = rt.run(body());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "1\n2\n3\n");
}

}  // namespace
}  // namespace corvanta::process
