// ENGINE_MEM_TOTAL_MB bounds the whole server process: under the mixed load
// (support/mixed_load) and under twenty whole-file readers at once
// (support/readers_load), at a budget of 256 MiB the server's VmRSS stays
// within the budget + 64 MiB once the load has settled, and every byte served
// is right; eight players seeking in sessions of an 80 Mbit/s file (segments
// of 20-50 MB, support/seeking_hls_load) keep it there from 10 s after they
// start, while a viewer of another file at playback speed gets every segment
// it asks (a 503 it retries is fine). The sanitizers' allocator and shadow memory make a resident size
// meaningless, so the server run here is a release build's program, named
// by CORVANTA_RELEASE_SERVER (scripts/test builds it and sets it).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "e2e/e2e_world.hpp"
#include "support/mixed_load.hpp"
#include "support/readers_load.hpp"
#include "support/seeking_hls_load.hpp"

namespace cv::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::int64_t kBudgetMb = 256;
constexpr std::int64_t kAllowedMb = kBudgetMb + 64;

double mib(std::int64_t bytes) { return static_cast<double>(bytes) / 1048576.0; }

// The release server, or why the test cannot run.
const char* release_server() {
  const char* server = std::getenv("CORVANTA_RELEASE_SERVER");
  return server && *server ? server : nullptr;
}

constexpr const char* kNoReleaseServer =
    "CORVANTA_RELEASE_SERVER names no release build of corvanta (scripts/test sets it): "
    "a sanitizer build's resident size says nothing";

// Every answer whole and right, and the settled peak within the allowance.
void expect_within_budget(const ts::LoadFigures& f, std::chrono::seconds settle) {
  std::string notes;
  for (const auto& n : f.failure_notes) notes += "\n  " + n;
  EXPECT_EQ(f.wrong_bytes, 0);
  EXPECT_EQ(f.failures, 0) << notes;
  EXPECT_GT(f.whole_files, 0);
  const double peak = mib(f.settled_peak_rss);
  EXPECT_LE(peak, static_cast<double>(kAllowedMb))
      << "peak VmRSS " << settle.count() << " s after the start " << peak << " MiB (whole run " << mib(f.peak_rss)
      << " MiB, median after it " << mib(f.settled_median_rss) << " MiB) at a budget of " << kBudgetMb << " MiB";
}

TEST(MemoryBudgetE2e, MixedLoadStaysWithinTheBudget) {
  const char* server = release_server();
  if (!server) GTEST_SKIP() << kNoReleaseServer;
  ASSERT_TRUE(fs::exists(server)) << "CORVANTA_RELEASE_SERVER=" << server << " does not exist";

  ts::LoopbackRun run;
  // Each torrent larger than the payload's share (96 MiB), so eviction and
  // the HLS stores run at their limits. (A torrent read whole while it fits
  // makes the engine a seed, which the seeder then drops.)
  const auto media = ts::make_mixed_media(run.dir() / "media", 176 << 20, 96 << 20);
  ts::SeederProcess seeder(seeder_binary(), {media.video_a.string(), media.video_b.string(), media.pack.string()},
                           {"--listen", "127.0.0.1", "--piece-kib", "1024", "--format", "v1"});
  ASSERT_TRUE(seeder.started()) << seeder.output();
  run.env["ENGINE_MEM_TOTAL_MB"] = std::to_string(kBudgetMb);
  ts::ServerProcess process(server, run);
  ASSERT_TRUE(process.started()) << process.output();

  ts::MixedLoadPlan plan;
  plan.base = process.base_url();
  plan.server_pid = process.process().pid();
  plan.torrents = seeder.torrents();
  plan.media = media;
  plan.duration = 150s;
  plan.settle = 60s;
  const auto f = ts::run_mixed_load(plan);

  std::printf("[ memory   ] budget %lld MiB: VmRSS peak %.1f MiB, after the first minute %.1f MiB (median %.1f); "
              "whole files %.1f MB/s, range first byte %.1f ms, HLS segment %.1f ms; %d failures\n",
              static_cast<long long>(kBudgetMb), mib(f.peak_rss), mib(f.settled_peak_rss),
              mib(f.settled_median_rss), f.whole_mb_per_s, f.range_first_byte_ms, f.segment_ms, f.failures);
  expect_within_budget(f, plan.settle);
  EXPECT_GT(f.ranges, 0);
  EXPECT_GT(f.segments, 0);
}

// Twenty people downloading two large files at once: their readers' windows
// share the payload's part instead of each adding its own.
TEST(MemoryBudgetE2e, TwentyWholeFileReadersStayWithinTheBudget) {
  const char* server = release_server();
  if (!server) GTEST_SKIP() << kNoReleaseServer;
  ASSERT_TRUE(fs::exists(server)) << "CORVANTA_RELEASE_SERVER=" << server << " does not exist";

  ts::LoopbackRun run;
  // Each file more than twice the payload's share (96 MiB).
  const fs::path dir = run.dir() / "files";
  fs::create_directories(dir);
  const fs::path a = dir / "first.bin", b = dir / "second.bin";
  ts::write_random_file(a, 240 << 20, 41);
  ts::write_random_file(b, 240 << 20, 42);
  ts::SeederProcess seeder(seeder_binary(), {a.string(), b.string()},
                           {"--listen", "127.0.0.1", "--piece-kib", "1024", "--format", "v1"});
  ASSERT_TRUE(seeder.started()) << seeder.output();
  run.env["ENGINE_MEM_TOTAL_MB"] = std::to_string(kBudgetMb);
  ts::ServerProcess process(server, run);
  ASSERT_TRUE(process.started()) << process.output();

  ts::ReadersLoadPlan plan;
  plan.base = process.base_url();
  plan.server_pid = process.process().pid();
  plan.torrents = seeder.torrents();
  plan.readers = 20;
  plan.duration = 60s;
  plan.settle = 10s;
  const auto f = ts::run_readers_load(plan);

  std::printf("[ memory   ] budget %lld MiB, %d whole-file readers: VmRSS peak %.1f MiB, after %lld s %.1f MiB "
              "(median %.1f); %.1f MB/s each, %lld MiB compared, %d files whole; %d failures\n",
              static_cast<long long>(kBudgetMb), plan.readers, mib(f.peak_rss),
              static_cast<long long>(plan.settle.count()), mib(f.settled_peak_rss), mib(f.settled_median_rss),
              f.whole_mb_per_s, static_cast<long long>(f.compared_bytes >> 20), f.whole_files, f.failures);
  expect_within_budget(f, plan.settle);
}

constexpr double kSettleS = 10;

// Segments of 20-50 MB beside an HLS part of 64 MiB: slicers outside the
// turn stop at a quarter of it between them, and the holder cuts its segment
// past the cap only while all else stays within half of it.
TEST(MemoryBudgetE2e, SeekingHighBitRatePlayersStayWithinTheBudget) {
  const char* server = release_server();
  if (!server) GTEST_SKIP() << kNoReleaseServer;
  ASSERT_TRUE(fs::exists(server)) << "CORVANTA_RELEASE_SERVER=" << server << " does not exist";

  ts::LoopbackRun run;
  const fs::path heavy = run.dir() / "heavy.mp4", viewed = run.dir() / "viewed.mp4";
  // Six seconds of noise at 80 Mbit/s repeated to 32 s; the viewer's file at
  // 8 Mbit/s, 48 s.
  std::thread other([&] { ts::make_video(viewed, 48 << 20, 5, 8, 6); });
  ts::make_video(heavy, 320 << 20, 4, 80, 6);
  other.join();
  ts::SeederProcess seeder(seeder_binary(), {heavy.string(), viewed.string()},
                           {"--listen", "127.0.0.1", "--piece-kib", "1024", "--format", "v1"});
  ASSERT_TRUE(seeder.started()) << seeder.output();
  ASSERT_EQ(seeder.torrents().size(), 2u);
  run.env["ENGINE_MEM_TOTAL_MB"] = std::to_string(kBudgetMb);
  ts::ServerProcess process(server, run);
  ASSERT_TRUE(process.started()) << process.output();

  ts::SeekingHlsPlan plan;
  plan.base = process.base_url();
  plan.server_pid = process.process().pid();
  for (const auto& t : seeder.torrents()) (fs::path(t.path) == heavy ? plan.heavy : plan.viewed) = t;
  plan.duration = 75s;
  const auto f = ts::run_seeking_hls_load(plan);

  const double peak = static_cast<double>(ts::peak_from(f.samples, kSettleS)) / 1048576.0;
  const double whole_peak = static_cast<double>(ts::peak_from(f.samples, 0)) / 1048576.0;
  std::printf("[ memory   ] budget %lld MiB: VmRSS peak %.1f MiB from %.0f s on (%.1f whole run); seekers %d "
              "segments (largest %.1f MB), %d refusals; viewer %d segments, slowest %.0f ms; %d failures\n",
              static_cast<long long>(kBudgetMb), peak, kSettleS, whole_peak, f.seeker_segments,
              static_cast<double>(f.largest_segment) / 1e6, f.seeker_refusals, f.viewer_segments,
              f.viewer_slowest_ms, f.failures);
  std::string notes;
  for (const auto& n : f.failure_notes) notes += "\n  " + n;
  EXPECT_EQ(f.failures, 0) << notes;
  // The load was what it says: high bit-rate segments, each seeker served.
  EXPECT_GE(f.largest_segment, 15'000'000);
  EXPECT_GE(f.seeker_segments, plan.seekers);
  // At playback speed 75 s hold a dozen segments or more.
  EXPECT_GE(f.viewer_segments, 10);
  EXPECT_LE(peak, static_cast<double>(kAllowedMb)) << "peak VmRSS from " << kSettleS << " s on " << peak
                                                   << " MiB at a budget of " << kBudgetMb << " MiB";
}

}  // namespace
}  // namespace cv::e2e
