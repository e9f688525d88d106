// Probes beside floods that would hold the ffprobe places or the metadata
// waits without running ffprobe: two addresses probing HEVC .ts files of a
// swarm that stalls after their first pieces (ffprobe answers, the HDR scan
// waits for bytes that never come), five addresses each probing twelve
// magnets nobody seeds (the metadata never comes), stream links of hashes
// nobody seeds that hung up, and a status wait of a stored torrent the
// engine no longer holds; and beside a flood that holds every place with
// ffprobe runs waiting for bytes: eight addresses without credentials
// keeping eight HLS starts each going of tail-indexed MP4s whose swarm has
// only their first MiB. Beside each, a fair client's (or the owner's) probe
// and HLS start (master playlist, then the media playlist it names) of
// files it never asked for, and fresh starts (the HLS start of a magnet
// added just now) answer 200 within 5 s, never more than 8 ffprobe run at
// once, and probes beyond an address's share are refused at once with
// Retry-After.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "e2e/e2e_world.hpp"
#include "e2e/hls_world.hpp"
#include "support/media_tools.hpp"

namespace cv::e2e::probe_floods {
namespace {

using flood_clock = std::chrono::steady_clock;

// What the fair client waits at most, on a loaded machine (alone: ~0.2 s).
constexpr auto kFairLimit = 5s;
// A fresh start's master playlist: alone on a loaded machine ~3 s here, most
// of it the swarm's metadata after the magnet (a dial waits for the engine's
// next second, a uTP try first); one not ready within the HLS wait of 8 s
// answers 503 with Retry-After, which the player asks again.
constexpr auto kFreshStartLimit = 10s;
// A refusal beyond a client's share comes at once: no engine wait, no turn.
constexpr auto kRefusalLimit = 2s;
constexpr std::size_t kFfprobesAtOnce = 8;
constexpr int kClientShare = 8;  // a client's probes in progress
constexpr int kFairTries = 3;
constexpr int kFreshStarts = 2;
const std::string kFairClient = "127.0.0.9";

// An info-hash nobody seeds.
std::string dead_hash(const std::string& tag, int n) {
  std::string hash = "dead" + tag + std::to_string(100 + n);
  hash.resize(40, '0');
  return hash;
}

struct Answer {
  std::string from;
  ts::HttpResponse response;
  flood_clock::duration took{};
};

Answer probe_from(const std::string& url, const std::string& from, const std::vector<std::string>& headers = {}) {
  ts::HttpRequest request;
  request.url = url;
  request.from_address = from;
  request.headers = headers;
  request.timeout = 120s;
  const auto began = flood_clock::now();
  auto r = ts::http_request(request);
  return {from, std::move(r), flood_clock::now() - began};
}

double seconds(flood_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// As a player asks: a 503 "still warming up" (its probe goes on) is asked
// again after its Retry-After, while the next try starts within `limit` of
// the first; took counts from the first try. A refusal is not asked again:
// beside a flood, a fair client is never refused.
Answer ask_as_a_player(const std::string& url, const std::string& from, const std::vector<std::string>& headers,
                       flood_clock::duration limit) {
  const auto began = flood_clock::now();
  for (;;) {
    Answer a = probe_from(url, from, headers);
    const auto again = flood_clock::now() + a.response.retry_after();
    const bool warming = a.response.status == 503 && a.response.body.find("warming up") != std::string::npos;
    const bool retried = warming && a.response.header("retry-after") && again < began + limit;
    if (!retried) {
      a.took = flood_clock::now() - began;
      return a;
    }
    std::this_thread::sleep_until(again);
  }
}

// Client threads that stop asking when told, and are joined however the case
// ends (declared after what they use); the answers they got.
class Flood {
 public:
  ~Flood() { stop(); }
  void add(std::function<void(const std::atomic<bool>& on)> client) {
    threads_.emplace_back([this, client = std::move(client)] { client(on_); });
  }
  void record(Answer a) {
    std::lock_guard lock(mu_);
    answers_.push_back(std::move(a));
  }
  std::vector<Answer> answers() {
    std::lock_guard lock(mu_);
    return answers_;
  }
  // Stops and joins; the requests still waiting end with the server.
  void stop() {
    on_ = false;
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }

 private:
  std::atomic<bool> on_{true};
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::vector<Answer> answers_;
};

class ProbeFloods : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fair client's torrent: copies of one clip, each asked for fresh.
    const fs::path fresh = scratch_.path / "fresh";
    fs::create_directories(fresh);
    ASSERT_TRUE(ts::make_clip(scratch_.path / "clip.mp4", {2.0}).exited_zero());
    for (int i = 1; i <= 2 * kFairTries; ++i)
      fs::copy_file(scratch_.path / "clip.mp4", fresh / ("f" + std::to_string(i) + ".mp4"));
    healthy_seeder_ = std::make_unique<ts::SeederProcess>(seeder_binary(), std::vector<std::string>{fresh.string()});
    ASSERT_TRUE(healthy_seeder_->started()) << healthy_seeder_->output();
    // The fresh starts' torrents, one clip each, unknown to the server.
    std::vector<std::string> starts;
    for (int i = 1; i <= kFreshStarts; ++i) {
      const fs::path start = scratch_.path / ("start" + std::to_string(i) + ".mp4");
      fs::copy_file(scratch_.path / "clip.mp4", start);
      starts.push_back(start.string());
    }
    starts_seeder_ = std::make_unique<ts::SeederProcess>(seeder_binary(), starts);
    ASSERT_TRUE(starts_seeder_->started()) << starts_seeder_->output();
    server_ = std::make_unique<ts::ServerProcess>(server_binary(), run_);
    ASSERT_TRUE(server_->started()) << server_->output();
    fresh_ids_ = added_file_ids(healthy().magnet, healthy().info_hash);
    ASSERT_EQ(fresh_ids_.size(), static_cast<std::size_t>(2 * kFairTries));
  }
  void TearDown() override { server_.reset(); }

  const ts::SeededTorrent& healthy() const { return healthy_seeder_->torrents().at(0); }
  std::string base() const { return server_->base_url(); }
  std::string gst(const std::string& hash, const std::string& resource, int index) const {
    return base() + "/gst/" + hash + "/" + resource + "?index=" + std::to_string(index);
  }
  std::vector<int> added_file_ids(const std::string& magnet, const std::string& hash) {
    if (torrents_call(base(), {{"action", "add"}, {"link", magnet}}, fair_headers_).status != 200) return {};
    return listed_file_ids(base(), hash, fair_headers_);
  }

  static void within_limit(const Answer& a, const std::string& what,
                           flood_clock::duration limit = kFairLimit) {
    EXPECT_EQ(a.response.status, 200) << what << ": " << a.response.body;
    EXPECT_LE(a.took, limit) << what << ": " << seconds(a.took) << " s";
  }

  // The media playlist a master playlist names, asked as a player does next;
  // 200 within kFairLimit.
  void media_playlist_of(const std::string& hash, const Answer& master) {
    std::string named;
    std::istringstream lines(master.response.body);
    for (std::string line; std::getline(lines, line);)
      if (!line.empty() && line[0] != '#') named = line;
    ASSERT_FALSE(named.empty()) << master.response.body;
    const auto media = probe_from(base() + "/gst/" + hash + "/" + named, kFairClient, fair_headers_);
    within_limit(media, "media playlist");
    EXPECT_EQ(media.response.body.rfind("#EXTM3U", 0), 0u) << media.response.body.substr(0, 200);
  }

  // Beside the flood, each try probes one fresh file and starts HLS on
  // another, as a player does: the master playlist, then the media playlist
  // it names. Each answers 200 within kFairLimit.
  void fair_tries() {
    const std::string hash = healthy().info_hash;
    for (int i = 0; i < kFairTries; ++i) {
      SCOPED_TRACE("try " + std::to_string(i + 1));
      within_limit(probe_from(gst(hash, "probe", fresh_ids_.at(2 * i)), kFairClient, fair_headers_), "probe");
      const auto master = probe_from(gst(hash, "master.m3u8", fresh_ids_.at(2 * i + 1)), kFairClient, fair_headers_);
      within_limit(master, "master playlist");
      media_playlist_of(hash, master);
    }
  }

  // Whether the engine holds the torrent (a stored one it does not hold is
  // listed as in the database); read without adding it.
  bool engine_holds(const std::string& hash) {
    const auto doc = json_of(torrents_call(base(), {{"action", "list"}}));
    if (!doc.is_array()) return false;
    for (const auto& t : doc)
      if (t.value("hash", "") == hash) return t.value("stat", 5) != 5;
    return false;
  }

  // A player's start right after it added a magnet: the master playlist is
  // asked while the server knows the bare hash (no peer, so no metadata),
  // and the magnet naming its seeder is added once the engine holds it.
  // The master answers 200 within kFreshStartLimit (asked again while it
  // warms up), the media playlist it names within kFairLimit.
  void fresh_starts() {
    for (const auto& t : starts_seeder_->torrents()) {
      SCOPED_TRACE("fresh start of " + t.name);
      std::optional<Answer> master;
      std::thread player(
          [&] { master = ask_as_a_player(gst(t.info_hash, "master.m3u8", 1), kFairClient, {}, kFreshStartLimit); });
      const bool held = ts::wait_until([&] { return engine_holds(t.info_hash); }, 10s);
      const auto added = torrents_call(base(), {{"action", "add"}, {"link", t.magnet}});
      player.join();
      EXPECT_TRUE(held) << "the master playlist's request did not add the hash";
      EXPECT_EQ(added.status, 200) << added.body;
      within_limit(*master, "fresh master playlist", kFreshStartLimit);
      if (master->response.status == 200) media_playlist_of(t.info_hash, *master);
    }
  }

  // A swarm that stalls: `files` copies of a noisy 6 s clip that ffmpeg
  // encodes with `codec` into `clip` (at least `min_size` bytes), seeded from
  // their first `have_kib` KiB only, added to the server with its file list.
  struct StalledSwarm {
    std::unique_ptr<ts::SeederProcess> seeder;
    std::string hash;
    std::vector<int> ids;
  };
  void start_stalled_swarm(const std::string& clip, const std::vector<std::string>& codec, std::uintmax_t min_size,
                           int files, int have_kib, StalledSwarm& swarm) {
    const fs::path encoded_clip = scratch_.path / clip;
    std::vector<std::string> encode = {ts::ffmpeg_path(), "-nostdin", "-hide_banner", "-v", "error", "-y", "-f",
                                       "lavfi", "-i", "testsrc=size=192x128:rate=25:duration=6", "-vf",
                                       "noise=alls=40:allf=t", "-pix_fmt", "yuv420p"};
    encode.insert(encode.end(), codec.begin(), codec.end());
    encode.push_back(encoded_clip.string());
    const auto encoded = ts::run_to_end(encode, ts::current_environment());
    ASSERT_TRUE(encoded.exited_zero()) << encoded.err;
    ASSERT_GT(fs::file_size(encoded_clip), min_size);
    const fs::path folder = scratch_.path / ("swarm-" + encoded_clip.stem().string());
    fs::create_directories(folder);
    for (int i = 0; i < files; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "%03d", i);
      fs::create_hard_link(encoded_clip, folder / (encoded_clip.stem().string() + name + encoded_clip.extension().string()));
    }
    swarm.seeder = std::make_unique<ts::SeederProcess>(
        seeder_binary(), std::vector<std::string>{folder.string()},
        std::vector<std::string>{"--piece-kib", "256", "--have-kib", std::to_string(have_kib)});
    ASSERT_TRUE(swarm.seeder->started()) << swarm.seeder->output();
    const auto& torrent = swarm.seeder->torrents().at(0);
    swarm.hash = torrent.info_hash;
    swarm.ids = added_file_ids(torrent.magnet, torrent.info_hash);
    ASSERT_EQ(swarm.ids.size(), static_cast<std::size_t>(files));
  }

  // The answers to `urls` sent from `from` at once.
  static std::vector<Answer> burst_from(const std::string& from, const std::vector<std::string>& urls) {
    std::vector<Answer> answers(urls.size());
    std::vector<std::thread> burst;
    for (std::size_t i = 0; i < urls.size(); ++i)
      burst.emplace_back([&, i] { answers[i] = probe_from(urls[i], from); });
    for (auto& t : burst) t.join();
    return answers;
  }

  // Sends `urls` from `from` at once; the refusals among the answers came at
  // once with Retry-After. The number refused.
  int refusals_at_once(const std::string& from, const std::vector<std::string>& urls) {
    int refused = 0;
    for (const auto& a : burst_from(from, urls)) {
      if (a.response.status != 503 && a.response.status != 429) continue;
      ++refused;
      EXPECT_TRUE(a.response.header("retry-after")) << a.response.body;
      EXPECT_LE(a.took, kRefusalLimit) << seconds(a.took) << " s: " << a.response.body;
    }
    return refused;
  }

  // Sent with every request of the fair client and with the torrent calls.
  std::vector<std::string> fair_headers_;
  ScratchDir scratch_{"e2e-probe-floods"};
  ts::LoopbackRun run_;
  std::unique_ptr<ts::SeederProcess> healthy_seeder_;
  std::unique_ptr<ts::SeederProcess> starts_seeder_;
  std::unique_ptr<ts::ServerProcess> server_;
  std::vector<int> fresh_ids_;
};

// The same on a server with an owner password: the fair client is the owner.
class ProbeFloodsBesideTheOwner : public ProbeFloods {
 protected:
  ProbeFloodsBesideTheOwner() {
    for (const auto& [name, value] : with_password()) run_.env[name] = value;
    fair_headers_ = {kOwnerAuthorization};
  }
};

TEST_F(ProbeFloods, StalledTsSwarmsOfTwoAddressesLeaveTheFairClientItsProbesAndHlsStarts) {
  // An SDR HEVC transport stream of about 3 MiB whose first MiB is all
  // ffprobe reads; the swarm has its first 1.5 MiB, so the HDR scan of the
  // first 2 MiB waits for pieces nobody has. Enough files that the flood
  // never runs dry (a probe that answered is cached).
  constexpr int kStalledFiles = 48;
  StalledSwarm swarm;
  ASSERT_NO_FATAL_FAILURE(start_stalled_swarm(
      "rec.ts", {"-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "log-level=error:bitrate=3500", "-f", "mpegts"},
      2u << 20, kStalledFiles, 1536, swarm));
  const auto& stalled_ids = swarm.ids;

  ChildCountWatch ffprobes(server_->process().pid(), "ffprobe");
  std::atomic<std::size_t> next{0};
  auto next_stalled = [&]() -> std::optional<std::string> {
    const std::size_t n = next.fetch_add(1);
    if (n >= stalled_ids.size()) return std::nullopt;
    return gst(swarm.hash, "probe", stalled_ids[n]);
  };
  Flood flood;
  for (const std::string from : {"127.0.0.2", "127.0.0.3"})
    for (int k = 0; k < 4; ++k)
      flood.add([&, from](const std::atomic<bool>& on) {
        while (on)
          if (auto url = next_stalled()) flood.record(probe_from(*url, from));
          else break;
      });
  // Every flood client has had its ffprobe: from here on the flood takes
  // every place it may.
  ASSERT_TRUE(ts::wait_until([&] { return ffprobes.seen() >= kFfprobesAtOnce; }));

  fair_tries();
  // Beyond its four probes going, an address gets at most its share more.
  std::vector<std::string> burst;
  for (int i = 0; i < kClientShare; ++i)
    if (auto url = next_stalled()) burst.push_back(*url);
  ASSERT_EQ(burst.size(), static_cast<std::size_t>(kClientShare)) << "the flood ran dry";
  EXPECT_GE(refusals_at_once("127.0.0.2", burst), 1);
  EXPECT_LT(next.load(), stalled_ids.size()) << "the flood ran dry before the fair client was done";

  flood.stop();
  EXPECT_LE(ffprobes.most(), kFfprobesAtOnce);
  // The scan ends within its bound: every flood probe answered long before
  // a stream read's 120 s.
  for (const auto& a : flood.answers()) {
    EXPECT_EQ(a.response.status, 200) << a.from << ": " << a.response.body;
    EXPECT_LE(a.took, 30s) << a.from << ": " << seconds(a.took) << " s";
  }
}

TEST_F(ProbeFloods, DeadMagnetsOfFiveAddressesLeaveTheFairClientItsProbesAndHlsStartsAndFreshStarts) {
  constexpr int kAddresses = 5;
  constexpr int kMagnetsEach = 12;
  ChildCountWatch ffprobes(server_->process().pid(), "ffprobe");
  std::atomic<int> refused{0};
  Flood flood;
  for (int a = 0; a < kAddresses; ++a)
    for (int m = 0; m < kMagnetsEach; ++m) {
      const std::string hash = dead_hash(std::to_string(10 + a), m);
      const std::string from = "127.0.0." + std::to_string(2 + a);
      const std::string url = gst(hash, "probe", 1);
      // Each keeps its probe going; refused, it asks again when told to.
      flood.add([&, from, url](const std::atomic<bool>& on) {
        while (on) {
          auto answer = probe_from(url, from);
          const bool busy = answer.response.status == 503;
          const auto retry = answer.response.retry_after();
          flood.record(std::move(answer));
          if (!busy) continue;
          ++refused;
          for (const auto until = flood_clock::now() + retry; on && flood_clock::now() < until;)
            std::this_thread::sleep_for(50ms);
        }
      });
    }
  // Each address has its share waiting for metadata, and the rest refused.
  ASSERT_TRUE(ts::wait_until([&] { return refused.load() >= kAddresses * (kMagnetsEach - kClientShare); }));

  fair_tries();
  fresh_starts();
  // One more address asks one dead hash more times than its share: one
  // probe task, all of them waiting with it, none refused.
  const std::vector<std::string> same(kClientShare + 1, gst(dead_hash("77", 0), "probe", 1));
  EXPECT_EQ(refusals_at_once("127.0.0.20", same), 0);
  flood.stop();
  EXPECT_LE(ffprobes.most(), 1u) << "an ffprobe ran for a dead magnet";
  std::map<std::string, int> refused_of;
  for (const auto& a : flood.answers()) {
    const auto& r = a.response;
    if (r.status == 503) {
      ++refused_of[a.from];
      EXPECT_TRUE(r.header("retry-after")) << r.body;
      EXPECT_LE(a.took, kRefusalLimit) << seconds(a.took) << " s: " << r.body;
    } else if (r.curl_code == 0) {
      EXPECT_EQ(r.status, 504) << a.from << ": " << r.body;
    }
  }
  for (int a = 0; a < kAddresses; ++a)
    EXPECT_GE(refused_of["127.0.0." + std::to_string(2 + a)], kMagnetsEach - kClientShare);
}

TEST_F(ProbeFloodsBesideTheOwner, StalledMp4SwarmsOfEightAddressesLeaveTheOwnerItsProbesAndHlsStarts) {
  // An MP4 of about 2 MiB with its index at the end; the swarm has its first
  // MiB, so ffprobe reads the head, then waits for the index until its time
  // is up, holding its place. Enough files that the flood never runs dry:
  // each start in flight holds one, and a file whose probe timed out
  // answers 504 at once.
  constexpr int kStalledFiles = 128;
  StalledSwarm swarm;
  ASSERT_NO_FATAL_FAILURE(start_stalled_swarm("cam.mp4", {"-c:v", "libx264", "-preset", "ultrafast", "-b:v", "2500k"},
                                              3u << 19, kStalledFiles, 1024, swarm));
  const auto& stalled_ids = swarm.ids;

  ChildCountWatch ffprobes(server_->process().pid(), "ffprobe");
  std::atomic<std::size_t> next{0};
  auto next_stalled = [&]() -> std::optional<int> {
    const std::size_t n = next.fetch_add(1);
    if (n >= stalled_ids.size()) return std::nullopt;
    return stalled_ids[n];
  };
  // Eight addresses without credentials, each keeping eight HLS starts
  // going as players do: a start refused is asked again after its
  // Retry-After, one that failed makes way for the next file.
  constexpr int kAddresses = 8;
  constexpr int kStartsEach = 8;
  Flood flood;
  for (int a = 0; a < kAddresses; ++a)
    for (int k = 0; k < kStartsEach; ++k)
      flood.add([&, from = "127.0.0." + std::to_string(20 + a)](const std::atomic<bool>& on) {
        while (on) {
          const auto id = next_stalled();
          if (!id) break;
          for (bool again = true; again && on;) {
            auto answer = probe_from(gst(swarm.hash, "master.m3u8", *id), from);
            again = answer.response.status == 503;
            const auto retry = answer.response.retry_after();
            flood.record(std::move(answer));
            for (const auto until = flood_clock::now() + retry; again && on && flood_clock::now() < until;)
              std::this_thread::sleep_for(50ms);
          }
        }
      });
  // Every place has had its ffprobe: from here on the flood holds them all
  // with runs that read the heads, then wait for bytes.
  ASSERT_TRUE(ts::wait_until([&] { return ffprobes.seen() >= kFfprobesAtOnce; }));

  fair_tries();
  // An address never has more than its share of probes going: of twice as
  // many starts at once, at least its share is refused at once with
  // Retry-After (the others answer within the start's 8 s).
  std::vector<std::string> burst;
  for (int i = 0; i < 2 * kClientShare; ++i)
    if (auto id = next_stalled()) burst.push_back(gst(swarm.hash, "master.m3u8", *id));
  ASSERT_EQ(burst.size(), static_cast<std::size_t>(2 * kClientShare)) << "the flood ran dry";
  int refused = 0;
  for (const auto& a : burst_from("127.0.0.20", burst))
    if (a.response.status == 503 && a.response.header("retry-after") && a.took <= kRefusalLimit) ++refused;
  EXPECT_GE(refused, kClientShare);
  EXPECT_LT(next.load(), stalled_ids.size()) << "the flood ran dry before the owner was done";

  flood.stop();
  EXPECT_LE(ffprobes.most(), kFfprobesAtOnce);
  // The flood's starts end as the README says: busy or given way with
  // Retry-After, or the file's probe timed out.
  for (const auto& a : flood.answers()) {
    const auto& r = a.response;
    if (r.curl_code != 0) continue;  // cut when the flood stopped
    if (r.status == 503) {
      EXPECT_TRUE(r.header("retry-after")) << a.from << ": " << r.body;
    } else {
      EXPECT_EQ(r.status, 504) << a.from << ": " << r.body;
    }
  }
}

TEST_F(ProbeFloods, DeadStreamLinksThatHungUpLeaveFreshStartsTheirPlaylists) {
  // One address opens sixteen stream links of hashes nobody seeds and hangs
  // up after a second, as a player that gave up does.
  constexpr int kLinks = 16;
  std::vector<std::thread> links;
  for (int i = 0; i < kLinks; ++i)
    links.emplace_back([&, i] {
      ts::HttpRequest request;
      request.url = stream_url(base(), dead_hash("55", i), 1);
      request.from_address = "127.0.0.2";
      request.timeout = 1s;
      (void)ts::http_request(request);
    });
  for (auto& t : links) t.join();
  fresh_starts();
}

TEST_F(ProbeFloods, AStatusWaitOfADroppedTorrentLeavesItsHlsStartAnAnswerAndFreshStartsTheirPlaylists) {
  // A stored torrent nobody seeds that the engine no longer holds; a status
  // read of it waits 40 s for its metadata.
  const std::string hash = dead_hash("66", 0);
  ASSERT_EQ(torrents_call(base(), {{"action", "add"}, {"link", hash}, {"save_to_db", true}}).status, 200);
  ASSERT_EQ(torrents_call(base(), {{"action", "drop"}, {"hash", hash}}).status, 200);
  ASSERT_FALSE(engine_holds(hash));
  std::thread status_wait([&] {
    ts::HttpRequest request;
    request.url = base() + "/torrents";
    request.method = "POST";
    request.body = nlohmann::json{{"action", "get"}, {"hash", hash}, {"wait_ms", 40000}}.dump();
    request.content_type = "application/json";
    request.from_address = "127.0.0.2";
    request.timeout = 60s;
    (void)ts::http_request(request);
  });
  ASSERT_TRUE(ts::wait_until([&] { return engine_holds(hash); }, 10s)) << "the status read did not add it again";

  // Another client's HLS start of it answers within the probe's own wait,
  // busy with Retry-After as the metadata never comes.
  const auto master = probe_from(gst(hash, "master.m3u8", 1), "127.0.0.3");
  EXPECT_LE(master.took, 10s) << seconds(master.took) << " s: " << master.response.body;
  if (master.response.status == 503) EXPECT_TRUE(master.response.header("retry-after")) << master.response.body;
  else EXPECT_EQ(master.response.status, 504) << master.response.body;
  fresh_starts();
  status_wait.join();
}

TEST_F(ProbeFloods, AHangUpEndsItsProbesWaitsForMetadata) {
  // An address fills its share with probes of hashes nobody seeds and hangs
  // up; its next probes are taken in, not refused as beyond its share.
  auto probes_of = [&](int first) {
    std::vector<std::string> urls;
    for (int i = first; i < first + kClientShare; ++i) urls.push_back(gst(dead_hash("44", i), "probe", 1));
    return urls;
  };
  auto burst_hanging_up = [&](const std::vector<std::string>& urls) {
    std::vector<Answer> answers(urls.size());
    std::vector<std::thread> burst;
    for (std::size_t i = 0; i < urls.size(); ++i)
      burst.emplace_back([&, i] {
        ts::HttpRequest request;
        request.url = urls[i];
        request.from_address = "127.0.0.4";
        request.timeout = 1500ms;
        answers[i].response = ts::http_request(request);
      });
    for (auto& t : burst) t.join();
    int refused = 0;
    for (const auto& a : answers) refused += a.response.status == 503 ? 1 : 0;
    return refused;
  };
  ASSERT_EQ(burst_hanging_up(probes_of(0)), 0);
  // Their metadata waits would last 12 s; the hang-up ended them.
  int round = 1;
  EXPECT_TRUE(ts::wait_until([&] { return burst_hanging_up(probes_of(kClientShare * round++)) == 0; }, 4s))
      << "the probes that hung up still count for their client";
}

}  // namespace
}  // namespace cv::e2e::probe_floods
