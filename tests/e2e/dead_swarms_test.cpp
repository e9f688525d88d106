// Torrents nobody seeds beside a healthy one: reads that wait for pieces no
// peer has and opens that wait for metadata never hold up the healthy
// torrent's stream or its HLS segments, every dead request still ends with
// its usual answer within its limit, and no thread is made per wait.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "e2e/e2e_world.hpp"
#include "support/seed_session.hpp"

namespace cv::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

constexpr int kDeadTorrents = 8;
constexpr int kReadsPerDeadTorrent = 8;  // 64 reads: more than all stream permits
constexpr int kDeadMagnets = 20;
constexpr int kDeadPiece = 256 << 10;
constexpr int kDeadPieces = 16;

long thread_count(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Threads:", 0) == 0) return std::atol(line.c_str() + 8);
  return -1;
}

// Adds a torrent by its link and waits for its file list.
bool add_with_metadata(const std::string& base, const ts::SeededTorrent& t) {
  if (torrents_call(base, {{"action", "add"}, {"link", t.magnet}}).status != 200) return false;
  return ts::wait_until([&] {
    const auto doc = json_of(torrents_call(base, {{"action", "get"}, {"hash", t.info_hash}}));
    return doc.is_object() && doc.contains("file_stats") && !doc["file_stats"].empty();
  });
}

// Uploads .torrent files of random data that nobody seeds; their hashes.
std::vector<std::string> upload_dead_torrents(const std::string& base, const fs::path& dir) {
  std::vector<std::string> hashes;
  std::mt19937_64 random(42);
  for (int i = 0; i < kDeadTorrents; ++i) {
    const fs::path file = dir / ("dead-" + std::to_string(i) + ".bin");
    std::string bytes(static_cast<std::size_t>(kDeadPiece) * kDeadPieces, '\0');
    for (auto& b : bytes) b = static_cast<char>(random());
    std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    const auto made = ts::make_torrent_of(file, kDeadPiece, ts::TorrentFormat::v1);
    ts::HttpRequest up;
    up.url = base + "/torrent/upload";
    up.method = "POST";
    up.form = {{"file", made.bytes, "dead.torrent", "application/x-bittorrent"}, {"save", "false", "", ""}};
    const auto r = ts::http_request(up);
    if (r.status != 200) return {};
    hashes.push_back(ts::short_hash_hex(made.info->info_hashes()));
  }
  return hashes;
}

std::string dead_magnet(int n) {
  char hash[41];
  std::snprintf(hash, sizeof hash, "dead%036d", n);
  return std::string("magnet:?xt=urn:btih:") + hash;
}

// Joins the threads it holds however the test ends.
struct Joined {
  ~Joined() {
    for (auto& t : threads)
      if (t.joinable()) t.join();
  }
  std::vector<std::thread> threads;
};

struct DeadAnswer {
  std::string what;
  ts::HttpResponse response;
  clock_type::duration took{};
};

TEST(DeadSwarmsE2e, HealthyStreamsAndHlsGoFirstAndEveryDeadRequestEndsInItsLimit) {
  ASSERT_TRUE(world().failure().empty()) << world().failure();
  const std::string base = world().server().base_url();
  const pid_t server = world().server().process().pid();
  const auto& healthy = world().item(Item::big);
  const auto& clip = world().item(Item::mp4);
  ASSERT_TRUE(add_with_metadata(base, healthy.torrent));
  ASSERT_TRUE(add_with_metadata(base, clip.torrent));
  const fs::path dir = ts::fresh_temp_dir("e2e-dead");
  const auto dead = upload_dead_torrents(base, dir);
  ASSERT_EQ(dead.size(), static_cast<std::size_t>(kDeadTorrents));
  // Every pool the flood below could touch is made by now: streams, probes
  // and the blocking pool have been used.
  ASSERT_EQ(ts::http_get(stream_url(base, world().item(Item::mkv).torrent.magnet, 1), "bytes=0-99").status, 206);
  const long threads_before = thread_count(server);
  ASSERT_GT(threads_before, 0);

  std::mutex mu;
  std::vector<DeadAnswer> answers;
  std::atomic<bool> sampling{true};
  std::atomic<long> threads_peak{threads_before};
  Joined joined;
  auto& clients = joined.threads;
  const auto ask = [&](std::string what, std::string url, std::optional<std::string> range) {
    clients.emplace_back([&, what = std::move(what), url = std::move(url), range = std::move(range)] {
      ts::HttpRequest request;
      request.url = url;
      request.range = range;
      request.timeout = 200s;
      const auto began = clock_type::now();
      auto r = ts::http_request(request);
      std::lock_guard lock(mu);
      answers.push_back({what, std::move(r), clock_type::now() - began});
    });
  };
  for (int t = 0; t < kDeadTorrents; ++t)
    for (int k = 0; k < kReadsPerDeadTorrent; ++k) {
      const std::int64_t at = static_cast<std::int64_t>(k) * 2 * kDeadPiece;
      ask("read " + std::to_string(t) + "/" + std::to_string(k), stream_url(base, dead[static_cast<std::size_t>(t)], 1),
          "bytes=" + std::to_string(at) + "-" + std::to_string(at + 99));
    }
  for (int m = 0; m < kDeadMagnets; ++m) ask("magnet " + std::to_string(m), stream_url(base, dead_magnet(m), 1), "bytes=0-99");

  std::thread sampler([&] {
    while (sampling.load()) {
      threads_peak.store(std::max(threads_peak.load(), thread_count(server)));
      std::this_thread::sleep_for(20ms);
    }
  });
  struct StopSampler {
    ~StopSampler() {
      flag.store(false);
      if (thread.joinable()) thread.join();
    }
    std::atomic<bool>& flag;
    std::thread& thread;
  } stop_sampler{sampling, sampler};
  // Every dead read has its stream open and waits for its piece.
  ASSERT_TRUE(ts::wait_until([&] { return health_readers(base) >= kDeadTorrents * kReadsPerDeadTorrent; }))
      << "readers: " << health_readers(base);

  const auto& bytes = healthy.bytes;
  const std::int64_t middle = static_cast<std::int64_t>(bytes.size() / 2) + 12345;
  struct Range {
    const char* what;
    std::int64_t first;
  };
  for (const Range range : {Range{"first byte", 0}, Range{"middle", middle}}) {
    SCOPED_TRACE(range.what);
    const auto began = clock_type::now();
    const auto r = ts::http_get(stream_url(base, healthy.torrent.magnet, 1),
                                "bytes=" + std::to_string(range.first) + "-" + std::to_string(range.first + 99));
    const auto took = clock_type::now() - began;
    ASSERT_EQ(r.status, 206) << r.body.substr(0, 200);
    EXPECT_EQ(r.body, bytes.substr(static_cast<std::size_t>(range.first), 100));
    EXPECT_LT(took, 1s) << "took " << std::chrono::duration<double>(took).count() << " s behind the dead reads";
  }

  // HLS: the clip's master playlist and first segment (ffprobe and ffmpeg
  // read it through the stream route).
  const std::string gst = base + "/gst/" + clip.torrent.info_hash + "/";
  const auto master = ts::http_get(gst + "master.m3u8?index=1");
  ASSERT_EQ(master.status, 200) << master.body;
  const auto segment = ts::http_get(gst + "seg-00000.m4s?index=1");
  ASSERT_EQ(segment.status, 200) << segment.body.substr(0, 200);
  EXPECT_GT(segment.body.size(), 1000u);
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(answers.empty()) << answers.front().what << " ended before the healthy requests";
  }

  for (auto& c : clients) c.join();
  sampling.store(false);
  sampler.join();
  ASSERT_EQ(answers.size(), static_cast<std::size_t>(kDeadTorrents * kReadsPerDeadTorrent + kDeadMagnets));
  for (const auto& a : answers) {
    SCOPED_TRACE(a.what);
    const double took = std::chrono::duration<double>(a.took).count();
    if (a.what.rfind("read", 0) == 0) {
      // Headers went at once; the body is cut when the read's 120 s are up.
      EXPECT_EQ(a.response.status, 206);
      EXPECT_NE(a.response.curl_code, 0) << "a dead read completed";
      EXPECT_TRUE(a.response.body.empty());
      EXPECT_GE(took, 115.0);
      EXPECT_LE(took, 135.0);
    } else {
      EXPECT_EQ(a.response.status, 504) << a.response.body;
      EXPECT_EQ(error_of(a.response), "no metadata within wait window");
      EXPECT_LE(took, 105.0);
    }
  }
  // Waits run on the fixed pools: a thread per wait would add dozens.
  EXPECT_LE(threads_peak.load(), threads_before + 4) << "threads before the flood: " << threads_before;
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace cv::e2e
