// The server's resident memory under the mixed load users give it, for each
// budget (ENGINE_MEM_TOTAL_MB) of a sweep: two videos and a two-file torrent
// seeded on loopback by the cv_seeder program, two whole-file readers, two
// random-range readers (every byte compared with the files) and three HLS
// players (support/mixed_load). Prints a table per budget: the peak VmRSS
// (ffmpeg children not counted) over the run and after the first minute, the
// median after it, against the budget + 64 MiB; and the rates the clients
// got: whole-file MB/s, the random ranges' first byte, HLS segments' time
// and a run's master-to-first-segment time; wrong bytes and failures.
//
// Usage: mixed_bench [--mem-mb N[,N...]] [--seconds S] [--video-mib V]
//        [--pack-mib P] [--server PATH] [--samples DIR]
//        (defaults 256,512, 180, 200, 120, the corvanta program of this
//        build; --samples writes each run's VmRSS samples as rss-<N>.csv)
// Loopback only: the server gets the loopback environment.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "bench_args.hpp"
#include "bench_seeder.hpp"
#include "bench_server.hpp"
#include "support/mixed_load.hpp"

namespace {

namespace cb = cv::bench;
namespace ts = cv::test_support;
namespace fs = std::filesystem;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "mixed_bench: %s\n", what.c_str());
  std::exit(1);
}

double mib(std::int64_t bytes) { return static_cast<double>(bytes) / 1048576.0; }

}  // namespace

int main(int argc, char** argv) {
  std::string budgets_text = "256,512";
  int seconds = 180;
  std::int64_t video_mib = 200, pack_mib = 120;
  std::string server = cb::server_program();
  std::string samples_dir;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool more = i + 1 < argc;
    if (a == "--mem-mb" && more) budgets_text = argv[++i];
    else if (a == "--seconds" && more) seconds = std::atoi(argv[++i]);
    else if (a == "--video-mib" && more) video_mib = std::atoll(argv[++i]);
    else if (a == "--pack-mib" && more) pack_mib = std::atoll(argv[++i]);
    else if (a == "--server" && more) server = argv[++i];
    else if (a == "--samples" && more) samples_dir = argv[++i];
    else die("usage: mixed_bench [--mem-mb N[,N...]] [--seconds S] [--video-mib V] [--pack-mib P] "
             "[--server PATH] [--samples DIR]");
  }
  const auto budgets = cb::number_list(budgets_text);
  if (budgets.empty() || seconds < 70 || video_mib < 8 || pack_mib < 1) die("bad arguments");
  curl_global_init(CURL_GLOBAL_DEFAULT);

  const auto scratch = fs::temp_directory_path() / ("cv-mixed-bench-" + std::to_string(::getpid()));
  fs::create_directories(scratch / "media");
  int status = 0;
  try {
    std::fprintf(stderr, "mixed_bench: making two videos of %lld MiB and two files of %lld MiB...\n",
                 static_cast<long long>(video_mib), static_cast<long long>(pack_mib));
    const auto media = ts::make_mixed_media(scratch / "media", video_mib << 20, pack_mib << 20);
    ts::SeederProcess seeder(cb::seeder_program(),
                             {media.video_a.string(), media.video_b.string(), media.pack.string()},
                             {"--listen", "127.0.0.1", "--piece-kib", "1024", "--format", "v1"},
                             std::chrono::minutes(10));
    if (!seeder.started()) throw std::runtime_error("cv_seeder did not start:\n" + seeder.output());
    std::printf("mixed load for %d s: two videos of %lld MiB, two files of %lld MiB; 2 whole-file readers, "
                "2 random-range readers, 3 HLS players; RSS is VmRSS of the server (ffmpeg not counted), "
                "settled = after the first 60 s\n",
                seconds, static_cast<long long>(video_mib), static_cast<long long>(pack_mib));
    std::printf("%6s %9s %9s %9s %9s %6s %10s %10s %9s %9s %7s %6s %5s\n", "budget", "peak", "settled", "median",
                "allowed", "ratio", "whole", "range 1st", "segment", "run 1st", "compared", "wrong", "fail");
    std::printf("%6s %9s %9s %9s %9s %6s %10s %10s %9s %9s %7s %6s %5s\n", "MiB", "MiB", "peak MiB", "MiB", "MiB",
                "", "MB/s", "byte ms", "ms", "seg ms", "GiB", "bytes", "");
    for (const auto mem_mb : budgets) {
      const auto dir = scratch / ("run-" + std::to_string(mem_mb));
      fs::create_directories(dir);
      cb::BenchServer child(server, dir, mem_mb);
      std::fprintf(stderr, "mixed_bench: %lld MiB: server pid %d, log %s\n", static_cast<long long>(mem_mb),
                   static_cast<int>(child.process().pid()), child.log().c_str());
      ts::MixedLoadPlan plan;
      plan.base = child.base();
      plan.server_pid = child.process().pid();
      plan.torrents = seeder.torrents();
      plan.media = media;
      plan.duration = std::chrono::seconds(seconds);
      const auto f = ts::run_mixed_load(plan);
      const int exit_status = child.stop();
      const double allowed = static_cast<double>(mem_mb + 64);
      std::printf("%6lld %9.1f %9.1f %9.1f %9.0f %6.2f %10.1f %10.1f %9.1f %9.1f %7.2f %6lld %5d\n",
                  static_cast<long long>(mem_mb), mib(f.peak_rss), mib(f.settled_peak_rss),
                  mib(f.settled_median_rss), allowed, mib(f.settled_peak_rss) / allowed, f.whole_mb_per_s,
                  f.range_first_byte_ms, f.segment_ms, f.run_start_ms,
                  static_cast<double>(f.compared_bytes) / 1073741824.0, static_cast<long long>(f.wrong_bytes),
                  f.failures);
      std::printf("       (%d whole files, %d ranges, %d segments in %d runs; server exit %d)\n", f.whole_files,
                  f.ranges, f.segments, f.runs, exit_status);
      for (const auto& note : f.failure_notes) std::printf("       failure: %s\n", note.c_str());
      std::fflush(stdout);
      if (f.wrong_bytes > 0 || f.failures > 0 || exit_status != 0) status = 1;
      if (!samples_dir.empty()) {
        std::ofstream csv(fs::path(samples_dir) / ("rss-" + std::to_string(mem_mb) + ".csv"));
        csv << "seconds,rss_mib\n";
        for (const auto& s : f.samples) csv << s.at_s << ',' << mib(s.rss) << '\n';
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "mixed_bench: %s\n", e.what());
    status = 1;
  }
  std::error_code ec;
  fs::remove_all(scratch / "media", ec);
  if (status == 0) fs::remove_all(scratch, ec);
  else std::fprintf(stderr, "mixed_bench: kept %s\n", scratch.c_str());
  curl_global_cleanup();
  return status;
}
