// A torrent read whole, then evicted by a larger one read while a slow reader
// keeps the first open: ranges of its evicted regions (within 10 s each) and
// the whole file again (within a minute) come back with every byte right,
// whichever side opened the connections (the seed dialled the server and
// nothing else names it; the server dialled the seed; the seed dialled in
// and a tracker lists it too), and its tracker never hears a "stopped"
// announce nor more than a few announces, however many forgets the come-back
// takes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "e2e/e2e_world.hpp"
#include "support/counting_tracker.hpp"

namespace cv::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

// At this budget the payload gets 72 MiB: the first torrent is held whole,
// the second is larger than the payload.
constexpr const char* kBudgetMb = "224";
constexpr std::int64_t kFirstSize = 64 << 20;
constexpr std::int64_t kSecondSize = 120 << 20;
constexpr std::int64_t kRange = 1 << 20;
constexpr int kMaxAnnounces = 10;
// What a player may wait, on a loaded machine, for a range of an evicted
// region and for the whole file again.
constexpr double kRangeSecs = 10.0;
constexpr double kWholeSecs = 60.0;

// Writes `size` random bytes made from `seed` to `path`; the bytes.
std::string seeded_random_file(const fs::path& path, std::size_t size, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::string out(size, '\0');
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    const auto word = random();
    std::memcpy(out.data() + i, &word, 8);
  }
  std::ofstream(path, std::ios::binary).write(out.data(), static_cast<std::streamsize>(out.size()));
  return out;
}

// The engine's eviction and stream lines of a server's output (it runs with
// ENGINE_DEBUG), for failure messages.
std::string eviction_log(const std::string& output) {
  std::string out;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("evict:", 0) == 0 || line.rfind("stream:", 0) == 0) out += "\n  " + line;
  return out;
}

double seconds_since(clock_type::time_point t) {
  return std::chrono::duration<double>(clock_type::now() - t).count();
}

// A player that reads the file slowly from its start until told to stop.
class SlowReader {
 public:
  explicit SlowReader(std::string url)
      : thread_([this, url = std::move(url)] {
          ts::HttpRequest r;
          r.url = url;
          r.timeout = 600s;
          r.on_body = [this](const std::string& body) {
            received_ = static_cast<std::int64_t>(body.size());
            std::this_thread::sleep_for(250ms);  // a player's pace, a few dozen KiB/s
            return !stop_.load();
          };
          ts::request_as_player(r, 60s);
        }) {}
  ~SlowReader() {
    stop_ = true;
    thread_.join();
  }
  std::int64_t received() const { return received_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::int64_t> received_{0};
  std::thread thread_;
};

struct Case {
  const char* name;
  bool seed_dials;      // the seeder dials the server's peer port
  bool link_names_seed; // the magnet carries the seed's x.pe
  bool tracker_lists_seed;
};

class ComebackE2e : public ::testing::TestWithParam<Case> {};

TEST_P(ComebackE2e, EvictedRangesComeBack) {
  const Case& c = GetParam();
  ScratchDir media("comeback-media");
  const std::string first_bytes = seeded_random_file(media.path / "first.bin", kFirstSize, 53);
  const std::string second_bytes = seeded_random_file(media.path / "second.bin", kSecondSize, 54);

  ts::CountingTracker tracker;
  ts::LoopbackRun run;
  run.env["ENGINE_MEM_TOTAL_MB"] = kBudgetMb;
  run.env["ENGINE_DEBUG"] = "1";
  std::vector<std::string> options = {"--piece-kib", "1024", "--format", "v1"};
  if (c.seed_dials) options.insert(options.end(), {"--dial", "127.0.0.1:" + std::to_string(run.peer_port())});
  ts::SeederProcess seeder(seeder_binary(),
                           {(media.path / "first.bin").string(), (media.path / "second.bin").string()}, options);
  ASSERT_TRUE(seeder.started()) << seeder.output();
  if (c.tracker_lists_seed) tracker.list_peer("127.0.0.1", static_cast<std::uint16_t>(seeder.port()));
  ts::ServerProcess server(server_binary(), run);
  ASSERT_TRUE(server.started()) << server.output();
  const std::string base = server.base_url();
  // The least read-ahead (a few MiB): the slow reader's window leaves the
  // rest of the first torrent to eviction.
  const auto set = ts::http_post_json(base + "/settings", R"({"action":"set","sets":{"ReaderReadAhead":5}})");
  ASSERT_EQ(set.status, 200) << set.body;
  const auto& first = seeder.torrents().at(0);
  const auto& second = seeder.torrents().at(1);
  const auto link_of = [&](const ts::SeededTorrent& t) {
    return "magnet:?xt=urn:btih:" + t.info_hash + "&tr=" + ts::url_encode(tracker.announce_url()) +
           (c.link_names_seed ? "&x.pe=127.0.0.1:" + std::to_string(seeder.port()) : "");
  };
  const std::string first_url = stream_url(base, link_of(first), 1);
  const std::string second_url = stream_url(base, link_of(second), 1);

  auto whole = [](const std::string& url, std::chrono::milliseconds limit) {
    ts::HttpRequest r;
    r.url = url;
    r.timeout = limit;
    return ts::request_as_player(r, limit);
  };
  const auto first_read = whole(first_url, 120s);
  ASSERT_EQ(first_read.status, 200) << first_read.error << server.output();
  ASSERT_TRUE(first_read.body == first_bytes) << "first read: " << first_read.body.size() << " bytes";

  {
    SlowReader slow(first_url);
    ASSERT_TRUE(ts::wait_until([&] { return slow.received() > 0; }, 60s)) << "the slow reader got nothing";
    for (int pass = 0; pass < 2; ++pass) {
      const auto r = whole(second_url, 180s);
      ASSERT_EQ(r.status, 200) << r.error;
      ASSERT_TRUE(r.body == second_bytes) << "second torrent, pass " << pass << ": " << r.body.size() << " bytes";
    }

    // The regions the slow reader is far from were evicted; each comes back.
    for (const double at : {0.5, 0.95}) {
      const std::int64_t from = static_cast<std::int64_t>(static_cast<double>(kFirstSize) * at);
      const auto began = clock_type::now();
      ts::HttpRequest r;
      r.url = first_url;
      r.range = "bytes=" + std::to_string(from) + "-" + std::to_string(from + kRange - 1);
      r.timeout = 60s;
      const auto got = ts::request_as_player(r, 60s);
      const double took = seconds_since(began);
      std::printf("[ comeback ] %s: 1 MiB at %.0f %%: %.1f s, %zu bytes\n", c.name, at * 100, took,
                  got.body.size());
      EXPECT_EQ(got.status, 206) << got.error;
      EXPECT_LT(took, kRangeSecs) << "range at " << at * 100 << " %" << eviction_log(server.output());
      EXPECT_TRUE(got.body == first_bytes.substr(static_cast<std::size_t>(from), kRange))
          << "range at " << at * 100 << " %: " << got.body.size() << " bytes, " << got.error
          << eviction_log(server.output());
    }
    const auto began = clock_type::now();
    const auto again = whole(first_url, 120s);
    const double took = seconds_since(began);
    std::printf("[ comeback ] %s: whole again: %.1f s, %zu bytes\n", c.name, took, again.body.size());
    EXPECT_LT(took, kWholeSecs);
    EXPECT_EQ(again.status, 200) << again.error;
    EXPECT_TRUE(again.body == first_bytes) << "whole again: " << again.body.size() << " bytes, " << again.error;
  }

  // The forget's "started" follows its recheck, which may end after the
  // reads that came back from the connected seed.
  const bool announced_again = ts::wait_until([&] { return tracker.count(first.info_hash, "started") >= 2; }, 15s);
  const auto events = tracker.events(first.info_hash);
  std::string seen;
  for (const auto& e : events) seen += (e.empty() ? std::string("regular") : e) + " ";
  std::printf("[ comeback ] %s: %zu announces of the first torrent: %s(the second's: %zu)\n", c.name,
              events.size(), seen.c_str(), tracker.events(second.info_hash).size());
  EXPECT_TRUE(announced_again) << "no forget of the first torrent: " << seen << eviction_log(server.output());
  EXPECT_EQ(tracker.count(first.info_hash, "stopped"), 0) << seen;
  EXPECT_LE(static_cast<int>(events.size()), kMaxAnnounces) << seen;
}

INSTANTIATE_TEST_SUITE_P(Sides, ComebackE2e,
                         ::testing::Values(Case{"SeedDialledIn", true, false, false},
                                           Case{"ServerDialledSeed", false, true, false},
                                           Case{"SeedDialledInAndTrackerListsIt", true, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace cv::e2e
