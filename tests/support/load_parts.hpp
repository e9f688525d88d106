#pragma once
// Pieces the loads (support/mixed_load, support/seeking_hls_load) share:
// test videos, fMP4 and playlist checks, the metadata wait and the
// server's resident size sampled as a load runs.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/load_clients.hpp"

namespace cv::test_support {

// An H.264/AAC MP4 of about `bytes`: `clip_seconds` of 720p under temporal
// noise at `mbit` Mbit/s with a key frame every 2 s, repeated (the time
// stamps run on, and a large file costs no more than the clip). Throws
// std::runtime_error when ffmpeg fails.
void make_video(const std::filesystem::path& out, std::int64_t bytes, int seed, int mbit = 16,
                int clip_seconds = 10);

// Top-level MP4 boxes that fill `body` exactly, each of `allowed` types.
bool boxes_fill(const std::string& body, const std::vector<std::string>& allowed);

// The lines of a playlist that are not tags; the init segment's URI into
// `map_uri`, the segments' durations into `durations` when given.
std::vector<std::string> uris_of(const std::string& playlist, std::string* map_uri = nullptr,
                                 std::vector<double>* durations = nullptr);

// Waits up to 60 s for the torrent's metadata (throws std::runtime_error).
void wait_for_metadata(const std::string& base, const std::string& hash);

// The server's VmRSS every 0.5 s (ffmpeg children not counted) until `end`.
void sample_rss(pid_t pid, std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point end,
                std::vector<RssSample>& out);

// The highest sample from `from_s` on.
std::int64_t peak_from(const std::vector<RssSample>& samples, double from_s);

}  // namespace cv::test_support
