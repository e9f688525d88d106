/*
 * Tests the lines the engine writes to standard error and the stats document it answers with. Log
 * output is caught by running code in a forked child whose standard error is a pipe, and the
 * parent compares the text. The stats tests use a real libtorrent session kept on loopback; one of
 * them blocks its network thread to see what the document says when the session doesn't answer.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include <libtorrent/alert_types.hpp>
#include <libtorrent/extensions.hpp>
#include <libtorrent/session.hpp>

#include "log.hpp"
#include "stats/engine_stats.hpp"

namespace cv::engine {
namespace {

// Runs `body` in a child process with the given environment and answers what
// it wrote to standard error. The log switches are read once per process.
std::string stderr_of_child(const std::vector<std::pair<const char*, const char*>>& env,
                            const std::function<void()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  // The child drops any switches inherited from the caller before setting its own. It leaves
  // through _exit, so the parent's exit handlers and copied stdio buffers don't run a second time.
  // A gtest failure inside body stays in the child, so body has to report trouble by writing it
  // out.
  if (pid == 0) {
    ::close(fds[0]);
    ::unsetenv("ENGINE_DEBUG");
    ::unsetenv("ENGINE_TRACE");
    for (const auto& [name, value] : env) ::setenv(name, value, 1);
    ::dup2(fds[1], 2);
    body();
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  // The parent has closed its write end, or this loop would never see the end of the output.
  // Reading comes before waitpid because a child that fills the pipe blocks until someone reads.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

// One line for each kind of log call, so the output shows which switches were on.
void write_lines() {
  engine_log("registry: plain");
  engine_debug_log("ban: debug line");
  engine_trace_log("step");
}

TEST(EngineLog, Switches) {
  EXPECT_EQ(stderr_of_child({}, write_lines), "registry: plain\n");
  EXPECT_EQ(stderr_of_child({{"ENGINE_DEBUG", "0"}}, write_lines), "registry: plain\n");
  EXPECT_EQ(stderr_of_child({{"ENGINE_DEBUG", "true"}}, write_lines), "registry: plain\n");
  EXPECT_EQ(stderr_of_child({{"ENGINE_DEBUG", "1"}}, write_lines), "registry: plain\nban: debug line\n");
  // Tracing doesn't turn on debug lines: "ban: debug line" is missing from the expected text.
  const std::string traced = stderr_of_child({{"ENGINE_TRACE", "7"}}, write_lines);
  ASSERT_EQ(traced.rfind("registry: plain\ntrace ", 0), 0u) << traced;
  const std::string rest = traced.substr(std::string("registry: plain\ntrace ").size());
  const auto space = rest.find(' ');
  ASSERT_NE(space, std::string::npos);
  // This number differs from run to run, so it only gets a lower bound; the text around it is
  // compared exactly.
  EXPECT_GT(std::stoll(rest.substr(0, space)), 1600000000000LL);
  EXPECT_EQ(rest.substr(space), " step\n");
}

TEST(EngineLog, LinesFromManyThreadsNeverInterleave) {
  const std::string out = stderr_of_child({}, [] {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([t] {
        // Each thread repeats its own letter 100 times, so a line of another length or with two
        // letters in it means that writes were mixed. 4 threads with 200 lines each give the 800
        // expected below.
        for (int i = 0; i < 200; ++i) engine_log(std::string(100, static_cast<char>('a' + t)));
      });
    for (auto& th : threads) th.join();
  });
  std::size_t lines = 0, start = 0;
  for (std::size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1, ++lines) {
    const std::string line = out.substr(start, nl - start);
    ASSERT_EQ(line.size(), 100u);
    ASSERT_EQ(line.find_first_not_of(line[0]), std::string::npos);
  }
  EXPECT_EQ(lines, 800u);
}

lt::session_params loopback_params() {
  lt::settings_pack pack;
  pack.set_bool(lt::settings_pack::enable_dht, false);
  pack.set_bool(lt::settings_pack::enable_lsd, false);
  pack.set_bool(lt::settings_pack::enable_upnp, false);
  pack.set_bool(lt::settings_pack::enable_natpmp, false);
  // Port 0 lets the system pick a free port, so tests running side by side don't collide.
  pack.set_str(lt::settings_pack::listen_interfaces, "127.0.0.1:0");
  pack.set_int(lt::settings_pack::alert_mask, lt::alert_category::status | lt::alert_category::error);
  return lt::session_params(pack);
}

TEST(EngineStats, DocumentCarriesEveryKey) {
  lt::session session(loopback_params());
  AlertCounters counters;
  EngineStats stats(session, [] { return RegistrySums{}; });
  // The callback holds counters by reference, so counters must outlive its use by stats.
  stats.set_extra([&] { return stats_extra(0, 0, counters); });
  const auto doc = stats.stats_json();
  // The JSON object keeps its keys sorted, so the whole text can be compared. Five keys are the
  // document's own; evicted, file_errors, payload_bytes and perf_warnings come from the extra.
  EXPECT_EQ(doc.dump(),
            R"({"down_bytes_per_sec":0,"evicted":0,"file_errors":0,"ok":true,"payload_bytes":0,)"
            R"("perf_warnings":0,"readers":0,"torrents":0,"up_bytes_per_sec":0})");

  EngineStats summed(session, [] { return RegistrySums{2, 3, 400, 5}; });
  summed.set_extra([] { return nlohmann::json{{"torrents", 9}, {"payload_bytes", 7}}; });
  const auto more = summed.stats_json();
  EXPECT_EQ(more["torrents"], 9);  // the extra replaces a key of the same name
  EXPECT_EQ(more["readers"], 3);
  EXPECT_EQ(more["down_bytes_per_sec"], 400);
  EXPECT_EQ(more["up_bytes_per_sec"], 5);
  EXPECT_EQ(more["payload_bytes"], 7);
}

// Holds libtorrent's network thread in its next tick until let go. A tick
// runs under no lock of the session's, so this thread may go on using it.
struct WedgeOnTick : lt::plugin {
  // libtorrent calls on_tick only for plugins that announce this feature.
  lt::feature_flags_t implemented_features() override { return tick_feature; }
  void on_tick() override {
    std::unique_lock lock(m);
    wedged = true;
    cv.notify_all();
    // Waiting releases the mutex, which lets let_go take it. released stays true, so later ticks
    // pass straight through.
    cv.wait(lock, [&] { return released; });
  }
  bool wait_wedged() {
    std::unique_lock lock(m);
    // The time limit turns a tick that never comes into a failed test instead of a hang.
    return cv.wait_for(lock, std::chrono::seconds(60), [&] { return wedged; });
  }
  void let_go() {
    {
      std::lock_guard lock(m);
      released = true;
    }
    cv.notify_all();
  }
  std::mutex m;
  std::condition_variable cv;
  bool wedged = false;
  bool released = false;
};

TEST(EngineStats, WedgedSessionIsNotOkAndDocumentStillComplete) {
  auto wedge = std::make_shared<WedgeOnTick>();
  lt::session session(loopback_params());
  // Whatever way the test leaves by, the network thread is let go before
  // the session's destructor joins it.
  struct LetGo {
    // Declared after session and so destroyed before it, also when the ASSERT below returns early.
    std::shared_ptr<WedgeOnTick> w;
    ~LetGo() { w->let_go(); }
  } on_exit{wedge};
  session.add_extension(wedge);
  ASSERT_TRUE(wedge->wait_wedged());
  EngineStats stats(session, [] { return RegistrySums{}; }, std::chrono::milliseconds(50));
  const auto doc = stats.stats_json();
  EXPECT_EQ(doc["ok"], false);
  // No extra was set, so these are the document's own five keys, still present without an answer
  // from the session.
  EXPECT_EQ(doc.size(), 5u);
  EXPECT_FALSE(stats.session_ok());  // still wedged: the same probe is waited on
  wedge->let_go();
  bool ok = false;
  // The network thread needs a moment to catch up after being let go, so the first calls may still
  // answer false.
  for (int i = 0; i < 200 && !ok; ++i) ok = stats.session_ok();
  EXPECT_TRUE(ok);
}

TEST(EngineStats, ListenAlertsAreLogged) {
  const std::string out = stderr_of_child({}, [] {
    // The session is created inside the child because fork copies only the calling thread; one
    // made earlier would have no network thread here.
    lt::session session(loopback_params());
    AlertCounters counters;
    for (int i = 0; i < 100; ++i) {
      session.wait_for_alert(std::chrono::milliseconds(100));
      std::vector<lt::alert*> alerts;
      // The alerts belong to the session and are valid only until the next pop_alerts, so each
      // batch is handled within its own round.
      session.pop_alerts(&alerts);
      bool seen = false;
      for (auto* a : alerts) {
        alert_log_handler(counters, a);
        seen |= a->type() == lt::listen_succeeded_alert::alert_type;
      }
      if (seen) break;
    }
    // Written as a log line so that the parent can find it in the output.
    if (counters.perf_warnings != 0 || counters.file_errors != 0) engine_log("unexpected count");
  });
  EXPECT_NE(out.find("peers: "), std::string::npos) << out;
  EXPECT_EQ(out.find("unexpected"), std::string::npos);
}

}  // namespace
}  // namespace cv::engine
