#pragma once
// The mixed load users give a server, for the memory test and bench: two
// videos and a torrent of two files, seeded on loopback, read at once by two
// whole-file readers, two random-range readers (every byte compared with the
// source files) and three HLS players (master, media playlist, init, then
// runs of segments, half of them from a random point), each player from a
// loopback address of its own. The server's resident size (VmRSS, its ffmpeg
// children not counted) is sampled every 0.5 s meanwhile.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/load_parts.hpp"
#include "support/server_process.hpp"

namespace cv::test_support {

// What the load reads: the two videos and the folder of the two-file torrent.
struct MixedMedia {
  std::filesystem::path video_a, video_b, pack;
};

// Makes the two videos (H.264/AAC MP4 of about `video_bytes` each, 720p
// under temporal noise at about 16 Mbit/s, a key frame every 2 s; ten
// seconds of it repeated) and the
// folder of two files of `pack_file_bytes` random bytes under `dir`.
// Throws std::runtime_error when ffmpeg fails.
MixedMedia make_mixed_media(const std::filesystem::path& dir, std::int64_t video_bytes,
                            std::int64_t pack_file_bytes);

struct MixedLoadPlan {
  std::string base;  // "http://127.0.0.1:<port>"
  pid_t server_pid = 0;
  // The seeder's torrents of video_a, video_b and pack, in any order.
  std::vector<SeededTorrent> torrents;
  MixedMedia media;
  std::chrono::seconds duration{180};
  // Samples before this count only for the whole-run peak.
  std::chrono::seconds settle{60};
};

struct MixedLoadFigures {
  std::vector<RssSample> samples;
  std::int64_t peak_rss = 0;          // over the whole run
  std::int64_t settled_peak_rss = 0;  // after `settle`
  std::int64_t settled_median_rss = 0;
  // Whole-file reads: bytes over the time spent reading them.
  std::int64_t whole_bytes = 0;
  double whole_mb_per_s = 0;
  int whole_files = 0;
  // Random ranges: how many, their median time to the first body byte.
  int ranges = 0;
  double range_first_byte_ms = 0;
  // HLS: segments taken, their median time (request to last byte), and the
  // median time from master.m3u8 to the first segment's last byte of a run.
  int segments = 0;
  double segment_ms = 0;
  double run_start_ms = 0;
  int runs = 0;
  std::int64_t compared_bytes = 0;
  std::int64_t wrong_bytes = 0;
  // Failed requests, with the first few reasons.
  int failures = 0;
  std::vector<std::string> failure_notes;
};

// Adds the torrents to the server, waits for their metadata, then runs the
// load for `duration`. Throws std::runtime_error when the torrents cannot be
// added.
MixedLoadFigures run_mixed_load(const MixedLoadPlan& plan);

}  // namespace cv::test_support
