#pragma once
// HLS of a high bit-rate file under seeking players, for the memory test:
// players from loopback addresses of their own each open a session of the
// file and ask segments far apart (every request a seek), while a viewer of
// another file plays it at playback speed, 10 s ahead of its play head. Every
// player retries a 503 as players do (after its Retry-After). The server's
// VmRSS (its ffmpeg children not counted) is sampled every 0.5 s meanwhile.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "support/load_parts.hpp"
#include "support/server_process.hpp"

namespace cv::test_support {

struct SeekingHlsPlan {
  std::string base;  // "http://127.0.0.1:<port>"
  pid_t server_pid = 0;
  SeededTorrent heavy;   // the high bit-rate file the seekers open
  SeededTorrent viewed;  // the viewer's file
  int seekers = 8;
  // From the seekers' start, which waits for the viewer's first segment.
  std::chrono::seconds duration{60};
};

struct SeekingHlsFigures {
  std::vector<RssSample> samples;  // from the seekers' start
  int seeker_segments = 0;
  std::int64_t largest_segment = 0;  // bytes
  int seeker_refusals = 0;           // still 503 once the player gave up retrying
  int viewer_segments = 0;
  double viewer_slowest_ms = 0;  // request to last byte, retries included
  // Wrong answers (not 503) of anyone, and every answer the viewer did not
  // get, with the first few reasons.
  int failures = 0;
  std::vector<std::string> failure_notes;
};

// Adds both torrents, waits for their metadata, starts the viewer, then the
// seekers once the viewer has its first segment, and runs for `duration`.
// Throws std::runtime_error when a torrent cannot be added.
SeekingHlsFigures run_seeking_hls_load(const SeekingHlsPlan& plan);

}  // namespace cv::test_support
