// The probe entry points over the stand-in engine and a stand-in ffprobe:
// one run shared by concurrent requests, the warm-up answer, the stored
// result, failed runs remembered, no run for a file the torrent lacks, one
// probe for every index of a torrent of one file, the bounds on runs, and
// a place held only while ffprobe runs while each client's tasks count in
// its own share.
#include <utility>  // before Asio (g++ 12)

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "app_state/app_state.hpp"
#include "async/blocking.hpp"
#include "auth/client_address.hpp"
#include "bridge/async_harness.hpp"
#include "bridge/fake_engine/fake_engine.hpp"
#include "db/media_rows.hpp"
#include "decoder/probe_sei/probe_sei.hpp"
#include "decoder/gst_route.hpp"
#include "decoder/probe/probe_json.hpp"
#include "decoder/probe/probe_lookup.hpp"
#include "decoder/probe/probe_media.hpp"
#include "ffi/engine_handle.hpp"
#include "media/script_dir.hpp"

namespace corvanta::decoder {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using corvanta::testing::eventually;
using corvanta::testing::read_text;

constexpr const char* kProbeHash = "ABCDEF0123456789ABCDEF0123456789ABCDEF01";
constexpr const char* kCanonical = "abcdef0123456789abcdef0123456789abcdef01";

constexpr const char* kThreeFiles =
    R"({"hash":"abcdef0123456789abcdef0123456789abcdef01","stat":3,"file_stats":[)"
    R"({"id":1,"length":100,"path":"a.bin"},{"id":2,"length":100,"path":"b.bin"},{"id":3,"length":100,"path":"c.bin"}]})";

// A torrent of `files` files, numbered from 1.
std::string file_list(std::uint32_t files) {
  std::string list = R"({"hash":"abcdef0123456789abcdef0123456789abcdef01","stat":3,"file_stats":[)";
  for (std::uint32_t i = 1; i <= files; ++i)
    list += (i > 1 ? "," : "") + std::string(R"({"id":)") + std::to_string(i) +
            R"(,"length":100,"path":"f.bin"})";
  return list + "]}";
}

// GET "/gst/<hash>/probe?index=<index>" as the access layer hands it on for
// a client at `from`.
mux::Request probe_request(const std::string& from, std::uint32_t index, const std::string& hash = kCanonical) {
  mux::Request req;
  req.method = "GET";
  req.target = "/gst/" + hash + "/probe?index=" + std::to_string(index);
  req.ext.insert(auth::ClientAddress{boost::asio::ip::make_address(from)});
  return req;
}

std::size_t lines(const fs::path& p) {
  auto text = read_text(p);
  return text ? static_cast<std::size_t>(std::count(text->begin(), text->end(), '\n')) : 0;
}

class ProbeEntry : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_engine::reset();
    auto db = open_db(scripts.path("corvanta.sqlite"), pool.get_executor());
    ASSERT_TRUE(db) << db.error();
    db_.emplace(*db);
    auto engine = rt.run(start_engine(pool.get_executor(), "{}"));
    ASSERT_TRUE(engine);
    engine_ = *engine;
    // Counts its runs, keeps its arguments, waits for the gate file (of all
    // runs, or of its file index), answers.
    const std::string go = scripts.path("go").string();
    scripts.script("ffprobe", "echo \"$@\" >> '" + scripts.path("runs").string() + "'\n" +
                                  "i=$(echo \"$@\" | sed -n 's/.*[?&]index=\\([0-9]*\\).*/\\1/p')\n" +
                                  "while [ ! -e '" + go + "' ] && [ ! -e '" + go + "-'$i ]; do sleep 0.02; done\n" +
                                  "cat '" + scripts.path("answer").string() + "'");
    answer(R"({"streams":[{"codec_type":"audio","codec_name":"aac","channels":2}],"format":{"duration":"4"}})");
    // The torrent has files 1 to 3, of neither container kind.
    fake_engine::set_reply("get", {0, std::nullopt, std::string(kThreeFiles)});
  }
  void TearDown() override {
    // A case that failed while calls were held lets them go.
    fake_engine::release_held("get");
    state_.reset();
    engine_.reset();
    pool.join();
  }
  void answer(const std::string& json) { std::ofstream(scripts.path("answer")) << json; }
  void open_gate() { std::ofstream(scripts.path("go")) << "go"; }
  // Ends the run of one file index.
  void open_gate(std::uint32_t index) { std::ofstream(scripts.path("go-" + std::to_string(index))) << "go"; }

  SharedAppState state(std::uint16_t port) {
    ServerConfig config;
    config.data_dir = scripts.dir() / "data";
    config.ffmpeg_dir = scripts.dir();
    auto built = new_app_state(AppStateInputs{config, *db_, engine_, "viewer", {}, nullptr, port, nullptr,
                                              rt.executor(), {}});
    EXPECT_TRUE(built);
    state_ = *built;
    return state_;
  }

  corvanta::testing::Runtime rt{2};
  // Room for a client's share of calls held in the engine, and the database beside them.
  async::BlockingPool pool{kClientProbeTasks + 4};
  corvanta::testing::ScriptDir scripts;
  std::optional<Db> db_;
  SharedEngine engine_;
  SharedAppState state_;
};

TEST_F(ProbeEntry, ConcurrentRequestsShareOneRunAndTheResultIsKept) {
  auto app = state(8090);
  ASSERT_EQ(app->media.ffprobe, scripts.path("ffprobe"));
  const std::string key = probe_cache_key(kProbeHash, 2);

  auto first = rt.start(probe_for_request(app, kProbeHash, 2));
  ASSERT_TRUE(eventually([&] { return lines(scripts.path("runs")) == 1; }));
  auto second = rt.start(probe_for_request(app, kCanonical, 2));
  // Still running: a request with a short wait gets the warm-up answer.
  auto warming = rt.run(probe_media(app, kProbeHash, 2, 20ms));
  ASSERT_FALSE(warming);
  EXPECT_EQ(warming.error().status, 503);
  EXPECT_EQ(warming.error().message, "Media probe still warming up");
  EXPECT_EQ(warming.error().retry_after_secs, kProbeWarmingRetryAfterSecs);
  {
    std::lock_guard lock(app->inflight_probes->mu);
    EXPECT_EQ(app->inflight_probes->running.count(key), 1u);
  }
  open_gate();
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a) << a.error().message;
  ASSERT_TRUE(b) << b.error().message;
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->DurationNS, 4'000'000'000);
  EXPECT_EQ(lines(scripts.path("runs")), 1u);
  // A path of neither kind: one full probe, through this server's stream route only.
  auto args = read_text(scripts.path("runs")).value_or("");
  EXPECT_NE(args.find("-probesize 4000000"), std::string::npos) << args;
  EXPECT_NE(args.find(std::string("-i http://127.0.0.1:8090/stream/video?link=") + kCanonical + "&index=2&play"),
            std::string::npos)
      << args;
  {
    std::lock_guard lock(app->inflight_probes->mu);
    EXPECT_TRUE(app->inflight_probes->running.empty());
  }
  EXPECT_EQ(probe_cache_get(*app, key), *a);
  auto stored = load_probe(*db_, key);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(probe_from_json(**stored), *a);
  // Later requests are answered from memory.
  auto again = rt.run(probe_media(app, kProbeHash, 2));
  ASSERT_TRUE(again);
  EXPECT_EQ(lines(scripts.path("runs")), 1u);
}

TEST_F(ProbeEntry, FailedRunsAreRememberedAndResultsWithoutTracksNotKept) {
  open_gate();
  auto before_port = state(0);
  for (int i = 0; i < 2; ++i) {
    auto r = rt.run(probe_for_request(before_port, kProbeHash, 1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, 503);
    EXPECT_EQ(r.error().message, "Server listener port not ready");
  }
  EXPECT_EQ(lines(scripts.path("runs")), 0u);

  // A failed run is the answer for a while: the next requests share it.
  auto app = state(8090);
  answer("not json");
  for (int i = 0; i < 3; ++i) {
    auto bad = rt.run(probe_media(app, kProbeHash, 1));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().status, 502);
    EXPECT_EQ(bad.error().message, "Invalid ffprobe JSON output");
  }
  EXPECT_EQ(lines(scripts.path("runs")), 1u);
  answer(R"({"streams":[],"format":{"duration":"4"}})");
  auto empty = rt.run(probe_for_request(app, kProbeHash, 2));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Tracks.empty());
  EXPECT_EQ(lines(scripts.path("runs")), 2u);
  EXPECT_FALSE(probe_cache_get(*app, probe_cache_key(kProbeHash, 2)));
  auto stored = load_probe(*db_, probe_cache_key(kProbeHash, 2));
  ASSERT_TRUE(stored);
  EXPECT_FALSE(*stored);

  auto refused = rt.run(probe_for_request(app, "../../etc&index=1", 1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 400);
  EXPECT_EQ(lines(scripts.path("runs")), 2u);
}

TEST_F(ProbeEntry, AFileTheTorrentLacksStartsNoFfprobe) {
  open_gate();
  auto app = state(8090);
  for (int i = 0; i < 50; ++i) {
    auto missing = rt.run(i % 2 ? probe_media(app, kProbeHash, 7) : probe_for_request(app, kProbeHash, 4));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().status, 404);
    EXPECT_EQ(missing.error().message, "no such file in the torrent");
  }
  // Without metadata there is no file list to check, and nothing to read.
  fake_engine::set_reply("get", {0, std::nullopt, std::string(R"({"hash":"abcdef0123456789abcdef0123456789abcdef01","stat":1})")});
  auto unknown = rt.run(probe_for_request(app, kProbeHash, 1));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().status, 504);
  EXPECT_EQ(lines(scripts.path("runs")), 0u);
}

TEST_F(ProbeEntry, RunsAtOnceAreBoundedOverAllFilesAWaiterRunsNextAndABusyAnswerIsNotRemembered) {
  // A torrent of many files: each file is its own probe key.
  const std::uint32_t files = kProbeRunsAtOnce + 4;
  fake_engine::set_reply("get", {0, std::nullopt, file_list(files)});
  auto app = state(8090);
  std::vector<std::future<Result<MediaProbeResult, ApiError>>> held;
  for (std::uint32_t i = 1; i <= kProbeRunsAtOnce; ++i) held.push_back(rt.start(probe_for_request(app, kProbeHash, i)));
  ASSERT_TRUE(eventually([&] { return lines(scripts.path("runs")) == kProbeRunsAtOnce; }));
  // Beyond the bound a probe waits for a run within its wait, then is busy.
  const std::uint32_t busy_file = kProbeRunsAtOnce + 1;
  auto busy = rt.run(probe_media(app, kProbeHash, busy_file, 300ms));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().status, 503);
  EXPECT_EQ(busy.error().message, "Too many media probes at once; try again later");
  EXPECT_EQ(busy.error().retry_after_secs, kProbeRetryAfterSecs);
  const std::uint32_t waiting_file = kProbeRunsAtOnce + 2;
  held.push_back(rt.start(probe_for_request(app, kProbeHash, waiting_file)));
  ASSERT_TRUE(eventually([&] { return app->inflight_probes->runs->waiting() == 1; }));
  EXPECT_EQ(lines(scripts.path("runs")), kProbeRunsAtOnce);
  // The first run to end is the waiter's.
  open_gate(1);
  ASSERT_TRUE(eventually([&] { return lines(scripts.path("runs")) == kProbeRunsAtOnce + 1; }));
  EXPECT_NE(read_text(scripts.path("runs")).value_or("").find("&index=" + std::to_string(waiting_file) + "&play"),
            std::string::npos);
  open_gate();
  for (auto& f : held) EXPECT_TRUE(f.get());
  // The busy answer was no ffprobe failure: the next request runs.
  auto later = rt.run(probe_for_request(app, kProbeHash, busy_file));
  ASSERT_TRUE(later) << later.error().message;
  EXPECT_EQ(lines(scripts.path("runs")), kProbeRunsAtOnce + 2);
  EXPECT_EQ(app->inflight_probes->runs->running(), 0u);
}

TEST_F(ProbeEntry, EveryIndexOfATorrentOfOneFileIsOneProbeOfIndexOne) {
  open_gate();
  fake_engine::set_reply("get", {0, std::nullopt, file_list(1)});
  auto app = state(8090);
  for (std::uint32_t index : {2u, 1u, 7u, 2u}) {
    auto probed = rt.run(index % 2 ? probe_media(app, kProbeHash, index) : probe_for_request(app, kProbeHash, index));
    ASSERT_TRUE(probed) << index << ": " << probed.error().message;
    EXPECT_EQ(probed->DurationNS, 4'000'000'000) << index;
  }
  EXPECT_EQ(lines(scripts.path("runs")), 1u);
  auto args = read_text(scripts.path("runs")).value_or("");
  EXPECT_NE(args.find(std::string("/stream/video?link=") + kCanonical + "&index=1&play"), std::string::npos) << args;
  EXPECT_TRUE(probe_cache_get(*app, probe_cache_key(kProbeHash, 1)));
  EXPECT_FALSE(probe_cache_get(*app, probe_cache_key(kProbeHash, 2)));
}

// The probe requests of clients through the route, and what the stand-in
// ffprobe ran.
class ProbeClients {
 public:
  ProbeClients(corvanta::testing::Runtime& rt, SharedAppState app, fs::path runs)
      : rt_(rt), app_(std::move(app)), routes_(gst_routes(app_)), runs_(std::move(runs)) {}
  // Sends a probe of `index` from `from`; its answer comes later.
  void send(const std::string& from, std::uint32_t index, const std::string& hash = kCanonical) {
    answers_.push_back(rt_.start(routes_.dispatch(probe_request(from, index, hash))));
  }
  mux::Response ask(const std::string& from, std::uint32_t index, const std::string& hash = kCanonical) {
    return rt_.run(routes_.dispatch(probe_request(from, index, hash)));
  }
  std::size_t runs() const { return lines(runs_); }
  std::size_t runs_of(std::uint32_t index) const {
    const std::string text = read_text(runs_).value_or("");
    const std::string mark = "&index=" + std::to_string(index) + "&play";
    std::size_t n = 0;
    for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) ++n;
    return n;
  }
  bool waiting(std::size_t n) const {
    return eventually([&] { return app_->inflight_probes->runs->waiting() == n; });
  }
  std::vector<std::future<mux::Response>>& answers() { return answers_; }

 private:
  corvanta::testing::Runtime& rt_;
  SharedAppState app_;
  router::RouteTable routes_;
  fs::path runs_;
  std::vector<std::future<mux::Response>> answers_;
};

TEST_F(ProbeEntry, BeyondItsShareAClientWaitsTheFewestRunningGoFirstAndARefusalSaysWhenToRetry) {
  fake_engine::set_reply("get", {0, std::nullopt, file_list(20)});
  ProbeClients clients(rt, state(8090), scripts.path("runs"));
  std::uint32_t file = 0;
  for (std::size_t i = 0; i < kClientProbeRuns; ++i) clients.send("127.0.0.2", ++file);
  ASSERT_TRUE(eventually([&] { return clients.runs() == kClientProbeRuns; }));
  // That client's fifth waits; another client's runs go on to the bound over all.
  const std::uint32_t fifth = ++file;
  clients.send("127.0.0.2", fifth);
  ASSERT_TRUE(clients.waiting(1));
  while (clients.answers().size() < kProbeRunsAtOnce + 1) clients.send("127.0.0.3", ++file);
  ASSERT_TRUE(eventually([&] { return clients.runs() == kProbeRunsAtOnce; }));
  const std::uint32_t newcomer = ++file;
  clients.send("127.0.0.4", newcomer);
  ASSERT_TRUE(clients.waiting(2));
  // A run of the first client ends: the newcomer, running none, goes first.
  open_gate(1);
  ASSERT_TRUE(eventually([&] { return clients.runs() == kProbeRunsAtOnce + 1; }));
  EXPECT_EQ(clients.runs_of(newcomer), 1u);
  EXPECT_EQ(clients.runs_of(fifth), 0u);
  // Four waiting places a client; the next is refused at once, saying when
  // to try again.
  while (clients.answers().size() < kProbeRunsAtOnce + 5) clients.send("127.0.0.2", ++file);
  ASSERT_TRUE(clients.waiting(kClientProbeWaiters));
  const auto refused = clients.ask("127.0.0.2", ++file);
  EXPECT_EQ(refused.status, 503u);
  EXPECT_EQ(refused.body.bytes, R"({"error":"Too many media probes at once; try again later"})");
  const std::string* retry = refused.headers.get("retry-after");
  EXPECT_TRUE(retry && *retry == "5");
  EXPECT_EQ(clients.runs(), kProbeRunsAtOnce + 1);
  open_gate();
  for (auto& f : clients.answers()) EXPECT_EQ(f.get().status, 200u);
}

TEST_F(ProbeEntry, AJoinerOfAProbeAnotherClientWaitsForRunsItsOwn) {
  fake_engine::set_reply("get", {0, std::nullopt, file_list(8)});
  auto app = state(8090);
  ProbeClients clients(rt, app, scripts.path("runs"));
  for (std::uint32_t i = 1; i <= kClientProbeRuns; ++i) clients.send("127.0.0.2", i);
  ASSERT_TRUE(eventually([&] { return clients.runs() == kClientProbeRuns; }));
  // The first client, at its share, asks for file 5 and waits for a run; a
  // second, running none, asks for the same file.
  const std::uint32_t shared_file = kClientProbeRuns + 1;
  clients.send("127.0.0.2", shared_file);
  ASSERT_TRUE(clients.waiting(1));
  clients.send("127.0.0.3", shared_file);
  // The second runs it at once, while the first client's four still run,
  // and the first joins that run.
  ASSERT_TRUE(eventually([&] { return clients.runs_of(shared_file) == 1; }));
  ASSERT_EQ(app->inflight_probes->runs->running(), kClientProbeRuns + 1);
  ASSERT_TRUE(clients.waiting(0));
  open_gate(shared_file);
  auto& answers = clients.answers();
  const auto first = answers[kClientProbeRuns].get();
  const auto second = answers[kClientProbeRuns + 1].get();
  EXPECT_EQ(second.status, 200u) << second.body.bytes;
  EXPECT_EQ(first.status, 200u) << first.body.bytes;
  EXPECT_EQ(first.body.bytes, second.body.bytes);
  EXPECT_EQ(clients.runs_of(shared_file), 1u);
  open_gate();
  for (std::size_t i = 0; i < kClientProbeRuns; ++i) EXPECT_EQ(answers[i].get().status, 200u);
}

// An info-hash of its own for each n: kCanonical ending in n's digits.
std::string hash_number(std::uint32_t n) {
  std::string hash = kCanonical;
  const std::string digits = std::to_string(n);
  return hash.replace(hash.size() - digits.size(), digits.size(), digits);
}

TEST_F(ProbeEntry, EngineWaitsBeforeFfprobeHoldNoPlaceButCountInTheClientsShare) {
  open_gate();
  auto app = state(8090);
  ProbeClients clients(rt, app, scripts.path("runs"));
  // One client's probes of torrents it has not got yet: each waits in the
  // engine for the torrent before any ffprobe.
  fake_engine::hold_next("get", static_cast<int>(kClientProbeTasks));
  std::uint32_t torrent = 0;
  for (std::size_t i = 0; i < kClientProbeTasks; ++i) clients.send("127.0.0.2", 1, hash_number(++torrent));
  ASSERT_TRUE(fake_engine::wait_for(
      [](const auto& c) { return fake_engine::held(c, "get") == static_cast<int>(kClientProbeTasks); }));
  EXPECT_EQ(app->inflight_probes->tasks->in_progress_for("127.0.0.2"), kClientProbeTasks);
  EXPECT_EQ(app->inflight_probes->runs->running(), 0u);
  EXPECT_EQ(app->inflight_probes->runs->waiting(), 0u);
  // Beyond its share that client is refused at once, with no engine call.
  const auto refused = clients.ask("127.0.0.2", 1, hash_number(++torrent));
  EXPECT_EQ(refused.status, 503u);
  EXPECT_EQ(refused.body.bytes, R"({"error":"Too many media probes at once; try again later"})");
  const std::string* retry = refused.headers.get("retry-after");
  EXPECT_TRUE(retry && *retry == "5");
  EXPECT_EQ(fake_engine::held(fake_engine::counters(), "get"), static_cast<int>(kClientProbeTasks));
  // Another client's probe runs at once beside them.
  const auto other = clients.ask("127.0.0.3", 1, hash_number(++torrent));
  EXPECT_EQ(other.status, 200u) << other.body.bytes;
  EXPECT_EQ(clients.runs(), 1u);
  fake_engine::release_held("get");
  for (auto& f : clients.answers()) EXPECT_EQ(f.get().status, 200u);
  EXPECT_EQ(clients.runs(), kClientProbeTasks + 1);
  EXPECT_EQ(app->inflight_probes->tasks->in_progress(), 0u);
}

TEST_F(ProbeEntry, ThePlaceIsGivenBackBeforeTheHdrScanWhichEndsWithinItsBound) {
  open_gate();
  fake_engine::set_reply("get", {0, std::nullopt, std::string(R"({"hash":"abcdef0123456789abcdef0123456789abcdef01","stat":3,"file_stats":[{"id":1,"length":8388608,"path":"rec.ts"}]})")});
  fake_engine::set_file(8 << 20, "rec.ts");
  answer(R"({"streams":[{"codec_type":"video","codec_name":"hevc","width":320,"height":240}],"format":{"duration":"4"}})");
  // The swarm stalls: no read of the scan ever returns.
  fake_engine::hold(fake_engine::Hold::reads, true);
  auto app = state(8090);
  const auto began = std::chrono::steady_clock::now();
  auto probed = rt.start(probe_for_request(app, kProbeHash, 1, ProbeAsker{"127.0.0.2"}));
  ASSERT_TRUE(fake_engine::wait_for([](const auto& c) { return c.reads_inside > 0; }));
  // ffprobe is done: the task scans with no place, still counted for its client.
  EXPECT_EQ(lines(scripts.path("runs")), 1u);
  EXPECT_EQ(app->inflight_probes->runs->running(), 0u);
  EXPECT_EQ(app->inflight_probes->tasks->in_progress_for("127.0.0.2"), 1u);
  auto result = probed.get();
  const auto took = std::chrono::steady_clock::now() - began;
  fake_engine::hold(fake_engine::Hold::reads, false);
  ASSERT_TRUE(result) << result.error().message;
  ASSERT_EQ(result->Tracks.size(), 1u);
  EXPECT_EQ(result->Tracks[0].CapsName, "video/x-h265");
  EXPECT_FALSE(result->Tracks[0].HasMasteringDisplayInfo.value_or(false));
  EXPECT_LE(took, kSeiScanLimit + 5s) << std::chrono::duration<double>(took).count() << " s";
  EXPECT_EQ(app->inflight_probes->tasks->in_progress(), 0u);
}

TEST_F(ProbeEntry, AStoredRecordThatDoesNotReadIsAMiss) {
  auto app = state(8090);
  const std::string key = probe_cache_key(kProbeHash, 3);
  ASSERT_TRUE(save_probe(*db_, key, R"({"DurationNS":5})"));
  EXPECT_FALSE(rt.run(lookup_cached_probe(app, kProbeHash, 3)));
  ASSERT_TRUE(save_probe(*db_, key, R"({"Tracks":[{"Index":0,"Type":"audio","CapsName":"audio/mpeg"}],"X":1})"));
  auto hit = rt.run(lookup_cached_probe(app, kProbeHash, 3));
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->Tracks.size(), 1u);
  EXPECT_TRUE(probe_cache_get(*app, key));
}

}  // namespace
}  // namespace corvanta::decoder
