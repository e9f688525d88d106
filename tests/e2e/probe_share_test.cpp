// Probes beside a flood: six clients each keep four probes of files of a
// torrent nobody seeds in flight (every such ffprobe run waits out its
// limit), and a fair client's probes of fresh files of a healthy torrent
// still answer 200, each within the probe limit plus its time alone.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "e2e/e2e_world.hpp"
#include "support/media_tools.hpp"
#include "support/seed_session.hpp"

namespace cv::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using probe_clock = std::chrono::steady_clock;

// The server's limit on one ffprobe run.
constexpr auto kProbeTimeLimit = 12s;
constexpr int kFloodClients = 6;
constexpr int kFloodProbesEach = 4;
constexpr int kAloneTries = 3;
constexpr int kFairTries = 6;
constexpr int kDeadFiles = 128;
const std::string kFairClient = "127.0.0.9";

std::size_t counted_lines(const fs::path& p) {
  std::ifstream in(p);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

ts::HttpResponse probe_from(const std::string& url, const std::string& from) {
  ts::HttpRequest request;
  request.url = url;
  request.from_address = from;
  request.timeout = 120s;
  return ts::http_request(request);
}

TEST(ProbeShareE2e, AFairClientsProbesAnswerBesideSixClientsFloodingDeadFiles) {
  const ScratchDir scratch("e2e-probe-share");
  const fs::path& dir = scratch.path;
  // The healthy torrent: copies of one clip, each file probed fresh.
  const fs::path fresh = dir / "fresh";
  fs::create_directories(fresh);
  ASSERT_TRUE(ts::make_clip(dir / "clip.mp4", {2.0}).exited_zero());
  for (int i = 1; i <= kAloneTries + kFairTries; ++i) fs::copy_file(dir / "clip.mp4", fresh / ("f" + std::to_string(i) + ".mp4"));
  ts::SeederProcess seeder(seeder_binary(), {fresh.string()});
  ASSERT_TRUE(seeder.started()) << seeder.output();
  const auto& healthy = seeder.torrents().at(0);
  // The dead torrent: random files nobody has.
  const fs::path dead_dir = dir / "dead";
  fs::create_directories(dead_dir);
  std::mt19937 random(7);
  for (int i = 0; i < kDeadFiles; ++i) {
    std::string bytes(1024, '\0');
    for (auto& b : bytes) b = static_cast<char>(random());
    std::ofstream(dead_dir / ("d" + std::to_string(1000 + i)), std::ios::binary) << bytes;
  }
  const auto dead = ts::make_torrent_of(dead_dir, 16 << 10, ts::TorrentFormat::v1);
  const std::string dead_hash = ts::short_hash_hex(dead.info->info_hashes());

  // A stand-in ffprobe: for the dead torrent it waits until the server
  // kills it at its limit; the healthy one it probes for real.
  const fs::path tools = dir / "tools";
  fs::create_directories(tools);
  const fs::path dead_runs = dir / "dead-runs";
  std::ofstream(tools / "ffprobe") << "#!/bin/sh\ncase \"$*\" in *" << dead_hash << "*) echo run >> '"
                                   << dead_runs.string() << "'; exec sleep 600 ;; esac\nexec '" << ts::ffprobe_path()
                                   << "' \"$@\"\n";
  fs::permissions(tools / "ffprobe", fs::perms::owner_all);
  ts::LoopbackRun run;
  run.env["CORVANTA_FFMPEG_DIR"] = tools.string();
  auto server = std::make_unique<ts::ServerProcess>(server_binary(), run);
  ASSERT_TRUE(server->started()) << server->output();
  const std::string base = server->base_url();

  ASSERT_EQ(torrents_call(base, {{"action", "add"}, {"link", healthy.magnet}}).status, 200);
  const auto fresh_ids = listed_file_ids(base, healthy.info_hash);
  ASSERT_EQ(fresh_ids.size(), static_cast<std::size_t>(kAloneTries + kFairTries));
  ts::HttpRequest up;
  up.url = base + "/torrent/upload";
  up.method = "POST";
  up.form = {{"file", dead.bytes, "dead.torrent", "application/x-bittorrent"}, {"save", "false", "", ""}};
  ASSERT_EQ(ts::http_request(up).status, 200);
  const auto dead_ids = listed_file_ids(base, dead_hash);
  ASSERT_EQ(dead_ids.size(), static_cast<std::size_t>(kDeadFiles));
  auto probe_url = [&](const std::string& hash, int id) {
    return base + "/gst/" + hash + "/probe?index=" + std::to_string(id);
  };

  // Alone, the fair client's probe of a fresh file: the slowest of a few.
  probe_clock::duration alone{};
  for (int i = 0; i < kAloneTries; ++i) {
    const auto began = probe_clock::now();
    const auto r = probe_from(probe_url(healthy.info_hash, fresh_ids[static_cast<std::size_t>(i)]), kFairClient);
    alone = std::max(alone, probe_clock::now() - began);
    ASSERT_EQ(r.status, 200) << r.body;
  }

  // The flood: each client keeps its four probes going, a fresh dead file
  // each time (a failed one is remembered for a while).
  std::atomic<bool> flooding{true};
  std::atomic<unsigned> next_dead{0};
  std::mutex mu;
  std::map<long, int> flood_answers;
  std::vector<std::thread> flood;
  struct StopFlood {
    ~StopFlood() {
      flag.store(false);
      server.reset();  // ends the requests still waiting
      for (auto& t : threads)
        if (t.joinable()) t.join();
    }
    std::atomic<bool>& flag;
    std::unique_ptr<ts::ServerProcess>& server;
    std::vector<std::thread>& threads;
  } stop_flood{flooding, server, flood};
  for (int c = 0; c < kFloodClients; ++c)
    for (int k = 0; k < kFloodProbesEach; ++k)
      flood.emplace_back([&, from = "127.0.0." + std::to_string(2 + c)] {
        while (flooding.load()) {
          const int id = dead_ids[next_dead.fetch_add(1) % dead_ids.size()];
          const auto r = probe_from(probe_url(dead_hash, id), from);
          std::lock_guard lock(mu);
          ++flood_answers[r.status];
        }
      });
  // Every run is taken by the flood before the fair client asks.
  ASSERT_TRUE(ts::wait_until([&] { return counted_lines(dead_runs) >= 8; }));

  // The first try comes while the flood holds every run: it waits for the
  // first to end (at most the limit) and goes first, its own probe starting
  // beside the flood's next ones; on a busy machine that may take up to
  // three times its time alone.
  for (int i = 0; i < kFairTries; ++i) {
    SCOPED_TRACE("try " + std::to_string(i + 1));
    const auto began = probe_clock::now();
    const auto r =
        probe_from(probe_url(healthy.info_hash, fresh_ids[static_cast<std::size_t>(kAloneTries + i)]), kFairClient);
    const auto took = probe_clock::now() - began;
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_LE(took, kProbeTimeLimit + 3 * alone)
        << std::chrono::duration<double>(took).count() << " s; alone "
        << std::chrono::duration<double>(alone).count() << " s";
  }
  {
    std::lock_guard lock(mu);
    EXPECT_GT(flood_answers[504], 0) << "no dead run ended at its limit";
  }
  // The probes still waiting for a turn leave with their requests: the
  // server stops cleanly.
  flooding.store(false);
  const auto stopped = server->stop(30000ms);
  EXPECT_TRUE(stopped && WIFEXITED(*stopped) && WEXITSTATUS(*stopped) == 0) << server->output();
}

}  // namespace
}  // namespace cv::e2e
