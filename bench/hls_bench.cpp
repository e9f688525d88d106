// HLS through the server end to end: `corvanta --headless` on loopback
// remuxing a large H.264/AAC file of a loopback seeder (the cv_seeder
// program), beside ffmpeg's own remux of the same segments from the local
// file in the same run (the worker's command line with the file as input and
// the segment's span as input -ss/-t; the median of three runs). Prints a
// table of figures and ratios:
//   - from the master.m3u8 request to the first media segment's last byte,
//     asked as a player does (master, media playlist, init segment, seg-0);
//   - from the request of the segment at 70 % (a seek) to its last byte;
//   - the server's peak resident memory (VmHWM) vs the cache budget + the
//     fragment store's cap (96 MiB) + 64 MiB;
// then the server's step trace (CORVANTA_TRACE) of the cold start and of the
// seek as timelines: requests and answers, ffprobe, plan, ffmpeg spawn, the
// stream route's first bytes to ffmpeg, ffmpeg's first output, its first
// fragment, segments complete.
// The file: a high-bitrate one, 1280x720 25 fps testsrc2 under temporal
// noise in x264 ultrafast at about 40 Mbit/s with a key frame every 2 s,
// AAC stereo, MP4 with its index at the end (ffmpeg's default), cut at
// `size_mib` MiB (about 3.5 minutes for 1 GiB). The torrent is added and
// its metadata fetched before the clock starts.
//
// Usage: hls_bench [size_mib] [--mem-mb N] [--piece-kib K] [--server PATH]
//        [--media FILE] [--keep] (defaults 1024, 512, 1024, the corvanta
//        program of this build; --media uses that file instead of making one,
//        --keep leaves the scratch folder with the server's log)
// Loopback only: the server gets the loopback environment.
#include <utility>

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "bench_seeder.hpp"
#include "bench_server.hpp"
#include "hls/session.hpp"
#include "hls/worker.hpp"
#include "support/http_client.hpp"
#include "support/media_tools.hpp"

namespace {

namespace cb = cv::bench;
namespace ts = cv::test_support;
namespace media = corvanta::media;
namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "hls_bench: %s\n", what.c_str());
  std::exit(1);
}

void make_media(const fs::path& out, std::int64_t size_bytes) {
  // Generously long: -fs cuts the file at its size.
  const auto seconds = std::to_string(size_bytes * 8 / 30'000'000 + 10);
  const auto r = ts::run_to_end(
      {ts::ffmpeg_path(), "-nostdin", "-hide_banner", "-v", "error", "-y", "-f", "lavfi", "-i",
       "testsrc2=size=1280x720:rate=25:duration=" + seconds + ",noise=alls=25:allf=t", "-f", "lavfi", "-i",
       "sine=frequency=440:sample_rate=48000:duration=" + seconds, "-map", "0:v", "-map", "1:a", "-c:v",
       "libx264", "-preset", "ultrafast", "-threads", "3", "-pix_fmt", "yuv420p", "-g", "50", "-b:v", "40M",
       "-maxrate", "40M", "-bufsize", "80M", "-c:a", "aac", "-b:a", "128k", "-ac", "2", "-fs",
       std::to_string(size_bytes), out.string()},
      ts::current_environment(), 1800000ms);
  if (!r.exited_zero()) die("ffmpeg made no media: " + r.err);
}

struct Timed {
  ts::HttpResponse response;
  double ms = 0;
};

Timed timed_get(const std::string& url) {
  ts::HttpRequest request;
  request.url = url;
  request.timeout = 120000ms;
  const auto start = clock_type::now();
  Timed t{ts::http_request(request), 0};
  t.ms = cb::ms_since(start);
  if (t.response.status != 200)
    throw std::runtime_error("GET " + url + ": " + std::to_string(t.response.status) + " " + t.response.error + " " +
                             t.response.body.substr(0, 200));
  return t;
}

// The media playlist's segments: URI and span.
struct Listed {
  std::string uri;
  media::SegmentSpan span;
};

std::vector<Listed> listed_segments(const std::string& playlist, std::string& init_uri) {
  std::vector<Listed> out;
  std::istringstream lines(playlist);
  double at = 0, duration = -1;
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("#EXT-X-MAP:URI=\"", 0) == 0) {
      init_uri = line.substr(16, line.find('"', 16) - 16);
    } else if (line.rfind("#EXTINF:", 0) == 0) {
      duration = std::stod(line.substr(8));
    } else if (!line.empty() && line.front() != '#' && duration >= 0) {
      out.push_back({line, {out.size(), at, duration}});
      at += duration;
      duration = -1;
    }
  }
  return out;
}

// ffmpeg's remux of one segment of the local file: the server's worker
// command line started at that segment, its input the file and its span.
struct LocalRemux {
  double ms = 0;
  std::size_t bytes = 0;
};

LocalRemux local_remux(const fs::path& file, double start_time, const std::vector<Listed>& listed,
                       std::uint64_t n) {
  auto plan = std::make_shared<media::SegmentPlan>();
  for (const auto& l : listed) plan->segments.push_back(l.span);
  plan->total_duration_sec = listed.back().span.start_sec + listed.back().span.duration_sec;
  media::HlsSessionFacts facts;
  facts.input_url = file.string();
  facts.start_time = start_time;
  facts.audio_copy = true;         // AAC stereo
  facts.quick_probe_input = true;  // MP4
  boost::asio::io_context io;
  const media::HlsSession session(facts, plan, 8, 8, static_cast<std::int64_t>(n), 1, io.get_executor());
  std::vector<std::string> argv{ts::ffmpeg_path()};
  for (auto& a : media::ffmpeg_remux_args(session, n)) argv.push_back(std::move(a));
  // A local file instead of the server's loopback URL; only this span.
  const auto whitelist = std::find(argv.begin(), argv.end(), "-protocol_whitelist");
  if (whitelist == argv.end() || whitelist + 1 == argv.end()) die("no protocol whitelist in the worker's command");
  whitelist[1] = "file,pipe";
  const auto input = std::find(argv.begin(), argv.end(), "-i");
  argv.insert(input, {"-t", std::to_string(listed[n].span.duration_sec)});

  std::vector<LocalRemux> runs;
  for (int i = 0; i < 3; ++i) {
    const auto start = clock_type::now();
    const auto r = ts::run_to_end(argv, ts::current_environment(), 120000ms);
    const double ms = cb::ms_since(start);
    if (!r.exited_zero()) die("local ffmpeg remux failed: " + r.err);
    runs.push_back({ms, r.out.size()});
  }
  std::sort(runs.begin(), runs.end(), [](const auto& a, const auto& b) { return a.ms < b.ms; });
  return runs[1];
}

std::int64_t steady_us(clock_type::time_point t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

// One line of the server's step trace: "[trace] <steady us> <step> <detail>"
// (the server's steady clock is this process's: both read CLOCK_MONOTONIC).
struct TraceLine {
  std::int64_t us = 0;
  std::string text;
};

std::vector<TraceLine> read_trace(const fs::path& log) {
  std::vector<TraceLine> out;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("[trace] ", 0) != 0) continue;
    std::istringstream fields(line.substr(8));
    TraceLine t;
    if (!(fields >> t.us)) continue;
    std::getline(fields >> std::ws, t.text);
    out.push_back(std::move(t));
  }
  return out;
}

// The steps from `from` to `to`, in ms from `from`.
void print_timeline(const char* title, const std::vector<TraceLine>& trace, clock_type::time_point from,
                    clock_type::time_point to) {
  const std::int64_t a = steady_us(from), b = steady_us(to);
  std::printf("%s\n", title);
  for (const auto& t : trace)
    if (t.us >= a && t.us <= b) std::printf("  %9.1f  %s\n", static_cast<double>(t.us - a) / 1000, t.text.c_str());
  std::printf("  %9.1f  last byte at the client\n", static_cast<double>(b - a) / 1000);
}

void wait_for_metadata(const std::string& base, const std::string& hash) {
  const auto start = clock_type::now();
  for (;;) {
    const auto r = ts::http_post_json(base + "/torrents",
                                      nlohmann::json{{"action", "get"}, {"hash", hash}, {"wait_ms", 1000}}.dump());
    const auto doc = nlohmann::json::parse(r.body, nullptr, false);
    if (r.status == 200 && !doc.is_discarded() && doc.contains("file_stats") && !doc["file_stats"].empty()) return;
    if (cb::ms_since(start) > 60000) throw std::runtime_error("no metadata in 60 s: " + r.body);
  }
}

// A fresh page costs this process a fault, and on a loaded machine the
// faults of one 20 MiB answer grown into a fresh buffer took 200-500 ms (curl
// fetched the same stored segment in 44 ms): charged to the server's figures.
// Freed memory stays with the process instead, and a first buffer is touched
// before the clock starts, as a player's buffers are there before it plays.
void keep_client_memory_warm() {
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  std::vector<std::string> warm;
  for (int i = 0; i < 3; ++i) {
    warm.emplace_back(std::size_t{30} << 20, '\0');
    for (std::size_t at = 0; at < warm.back().size(); at += 4096) warm.back()[at] = 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  keep_client_memory_warm();
  std::vector<std::string> positional;
  std::int64_t mem_mb = 512;
  int piece_kib = 1024;
  std::string server = cb::server_program();
  std::string given_media;
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--mem-mb" && i + 1 < argc) mem_mb = std::atoll(argv[++i]);
    else if (a == "--piece-kib" && i + 1 < argc) piece_kib = std::atoi(argv[++i]);
    else if (a == "--server" && i + 1 < argc) server = argv[++i];
    else if (a == "--media" && i + 1 < argc) given_media = argv[++i];
    else if (a == "--keep") keep = true;
    else positional.push_back(a);
  }
  const std::int64_t size_mib = positional.empty() ? 1024 : std::atoll(positional[0].c_str());
  if (size_mib < 16 || piece_kib < 16 || mem_mb < 64)
    die("usage: hls_bench [size_mib] [--mem-mb N] [--piece-kib K] [--server PATH] [--media FILE]");

  const auto scratch = fs::temp_directory_path() / ("cv-hls-bench-" + std::to_string(::getpid()));
  fs::create_directories(scratch / "bench");
  int status = 0;
  try {
    fs::path file = given_media;
    if (file.empty()) {
      file = scratch / "bench" / "movie.mp4";
      std::fprintf(stderr, "hls_bench: making %lld MiB of H.264/AAC...\n", static_cast<long long>(size_mib));
      make_media(file, size_mib * 1048576);
    }
    // The server probes before it answers the master playlist: the same
    // work on the local file is the other yardstick of the first segment.
    const auto probe_start = clock_type::now();
    const auto probed = ts::probe(file.string());
    const double local_probe_ms = cb::ms_since(probe_start);
    if (!probed) die("ffprobe cannot read " + file.string());
    const double duration = ts::duration_of(*probed);
    double start_time = 0;
    if (probed->contains("format") && (*probed)["format"].contains("start_time"))
      start_time = std::max(0.0, std::stod((*probed)["format"]["start_time"].get<std::string>()));
    const auto size = static_cast<std::int64_t>(fs::file_size(file));

    std::fprintf(stderr, "hls_bench: seeding %s...\n", file.c_str());
    cb::BenchSeeder seeder(file, piece_kib, scratch, false);
    std::fprintf(stderr, "hls_bench: starting %s (log %s)...\n", server.c_str(), (scratch / "server.log").c_str());
    cb::BenchServer child(server, scratch, mem_mb, {{"CORVANTA_TRACE", "1"}});
    const auto added = ts::http_post_json(child.base() + "/torrents",
                                          nlohmann::json{{"action", "add"}, {"link", seeder.file().magnet}}.dump());
    if (added.status != 200) throw std::runtime_error("add: " + added.body);
    wait_for_metadata(child.base(), seeder.file().info_hash);
    const std::string gst = child.base() + "/gst/" + seeder.file().info_hash + "/";

    // The first segment, asked as a player does.
    const auto first_start = clock_type::now();
    const Timed master = timed_get(gst + "master.m3u8?index=1");
    const Timed playlist = timed_get(gst + "stream.m3u8?index=1&audio=0");
    std::string init_uri;
    const auto listed = listed_segments(playlist.response.body, init_uri);
    if (listed.size() < 4 || init_uri.empty()) throw std::runtime_error("a short media playlist:\n" + playlist.response.body);
    const Timed init = timed_get(gst + init_uri);
    const Timed seg0 = timed_get(gst + listed[0].uri);
    const auto first_end = clock_type::now();
    const double first_ms = cb::ms_since(first_start);

    // The seek.
    const auto n70 = static_cast<std::uint64_t>(std::floor(static_cast<double>(listed.size()) * 0.7));
    const auto seek_start = clock_type::now();
    const Timed seek = timed_get(gst + listed[n70].uri);
    const auto seek_end = clock_type::now();
    // Playback on from there, so the store and the cache fill as they would.
    double after_ms = 0;
    std::size_t after_bytes = 0;
    for (std::uint64_t n = n70 + 1; n < std::min<std::uint64_t>(listed.size(), n70 + 9); ++n) {
      const Timed t = timed_get(gst + listed[n].uri);
      after_ms += t.ms;
      after_bytes += t.response.body.size();
    }
    const std::int64_t peak = child.peak_bytes();
    const int exit_status = child.stop();

    std::fprintf(stderr, "hls_bench: ffmpeg's local remux of the same segments...\n");
    const LocalRemux local0 = local_remux(file, start_time, listed, 0);
    const LocalRemux local70 = local_remux(file, start_time, listed, n70);

    const double mib = 1048576.0;
    const double allowed_mib = static_cast<double>(mem_mb) + 64;
    std::printf("file: %.1f MiB, %.1f s, %.1f Mbit/s, %zu segments; torrent pieces %d KiB\n",
                static_cast<double>(size) / mib, duration, static_cast<double>(size) * 8 / duration / 1e6,
                listed.size(), piece_kib);
    std::printf("%-40s %12s %12s %8s %s\n", "figure", "server", "ffmpeg local", "ratio", "target");
    std::printf("%-40s %12.1f %12.1f %8.2f %s\n", "master.m3u8 to seg-0 last byte (ms)", first_ms, local0.ms,
                first_ms / local0.ms, "<= 2x");
    std::printf("%-40s %12.1f %12.1f %8.2f %s\n", "  same vs local ffprobe + remux (ms)", first_ms,
                local_probe_ms + local0.ms, first_ms / (local_probe_ms + local0.ms), "(the server probes first)");
    std::printf("%-40s %12.1f %12s %8s (master %.1f, playlist %.1f, init %.1f, seg-0 %.1f)\n",
                "  of which the seg-0 request (ms)", seg0.ms, "", "", master.ms, playlist.ms, init.ms, seg0.ms);
    std::printf("%-40s %12.2f %12.2f %8.2f %s\n", "  seg-0 size (MiB)", static_cast<double>(seg0.response.body.size()) / mib,
                static_cast<double>(local0.bytes) / mib,
                static_cast<double>(seg0.response.body.size()) / static_cast<double>(local0.bytes), "(about 1)");
    char seek_label[64];
    std::snprintf(seek_label, sizeof seek_label, "seek: seg-%llu (%.1f s) last byte (ms)",
                  static_cast<unsigned long long>(n70), listed[n70].span.start_sec);
    std::printf("%-40s %12.1f %12.1f %8.2f %s\n", seek_label, seek.ms, local70.ms, seek.ms / local70.ms, "<= 2x");
    std::printf("%-40s %12.2f %12.2f %8.2f %s\n", "  its size (MiB)", static_cast<double>(seek.response.body.size()) / mib,
                static_cast<double>(local70.bytes) / mib,
                static_cast<double>(seek.response.body.size()) / static_cast<double>(local70.bytes), "(about 1)");
    std::printf("%-40s %12.1f %12s %8s (%.1f MiB in %.0f ms)\n", "  next segments after the seek (MB/s)",
                static_cast<double>(after_bytes) / mib / (after_ms / 1000), "", "",
                static_cast<double>(after_bytes) / mib, after_ms);
    std::printf("%-40s %12.1f %12s %8.2f %s\n", "server peak RSS (MiB)", static_cast<double>(peak) / mib, "-",
                static_cast<double>(peak) / mib / allowed_mib, "<= budget + 64 MiB");
    std::printf("memory: ENGINE_MEM_TOTAL_MB %lld, resident allowed %.0f MiB; server exit %d\n",
                static_cast<long long>(mem_mb), allowed_mib, exit_status);
    const auto trace = read_trace(child.log());
    print_timeline("cold start, ms from the master.m3u8 request:", trace, first_start, first_end);
    print_timeline("seek, ms from the request:", trace, seek_start, seek_end);
    if (exit_status != 0) status = 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "hls_bench: %s\n", e.what());
    status = 1;
  }
  std::error_code ec;
  fs::remove_all(scratch / "bench", ec);  // the media
  if (status != 0 || keep) std::fprintf(stderr, "hls_bench: kept %s\n", scratch.c_str());
  if (status == 0 && !keep) fs::remove_all(scratch, ec);
  return status;
}
