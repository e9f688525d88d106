// ENGINE_MEM_TOTAL_MB bounds the whole server process: under the mixed load
// (support/mixed_load) at a budget of 256 MiB the server's VmRSS stays within
// the budget + 64 MiB after the first minute, and every byte served is right.
// The sanitizers' allocator and shadow memory make a resident size
// meaningless, so the server run here is a release build's program, named
// by CORVANTA_RELEASE_SERVER (scripts/test builds it and sets it).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "e2e/e2e_world.hpp"
#include "support/mixed_load.hpp"

namespace cv::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::int64_t kBudgetMb = 256;
constexpr std::int64_t kAllowedMb = kBudgetMb + 64;

TEST(MemoryBudgetE2e, MixedLoadStaysWithinTheBudget) {
  const char* server = std::getenv("CORVANTA_RELEASE_SERVER");
  if (!server || !*server)
    GTEST_SKIP() << "CORVANTA_RELEASE_SERVER names no release build of corvanta (scripts/test sets it): "
                    "a sanitizer build's resident size says nothing";
  ASSERT_TRUE(fs::exists(server)) << "CORVANTA_RELEASE_SERVER=" << server << " does not exist";

  ts::LoopbackRun run;
  // Each torrent larger than the payload's share (112 MiB), so eviction and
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
              static_cast<long long>(kBudgetMb), static_cast<double>(f.peak_rss) / 1048576.0,
              static_cast<double>(f.settled_peak_rss) / 1048576.0, static_cast<double>(f.settled_median_rss) / 1048576.0,
              f.whole_mb_per_s, f.range_first_byte_ms, f.segment_ms, f.failures);
  std::string notes;
  for (const auto& n : f.failure_notes) notes += "\n  " + n;
  EXPECT_EQ(f.wrong_bytes, 0);
  EXPECT_EQ(f.failures, 0) << notes;
  EXPECT_GT(f.whole_files, 0);
  EXPECT_GT(f.ranges, 0);
  EXPECT_GT(f.segments, 0);
  const double peak_mib = static_cast<double>(f.settled_peak_rss) / 1048576.0;
  EXPECT_LE(peak_mib, static_cast<double>(kAllowedMb))
      << "peak VmRSS after the first minute " << peak_mib << " MiB (whole run "
      << static_cast<double>(f.peak_rss) / 1048576.0 << " MiB, median after it "
      << static_cast<double>(f.settled_median_rss) / 1048576.0 << " MiB) at a budget of " << kBudgetMb << " MiB";
}

}  // namespace
}  // namespace cv::e2e
