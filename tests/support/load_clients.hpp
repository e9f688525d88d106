#pragma once
// The clients the server loads are made of, shared by the mixed load and the
// many-readers load: GETs of /stream whose every body byte is compared with
// the source file as it arrives, a whole-file reader, the server's VmRSS
// sampled every 0.5 s, and the figures they add up to.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "support/server_process.hpp"

namespace cv::test_support {

using load_clock = std::chrono::steady_clock;

struct RssSample {
  double at_s = 0;
  std::int64_t rss = 0;  // bytes
};

struct LoadFigures {
  std::vector<RssSample> samples;
  std::int64_t peak_rss = 0;          // over the whole run
  std::int64_t settled_peak_rss = 0;  // after the settling time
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

// One file of a load: its /stream URL and its bytes on disk.
struct Target {
  std::string hash;
  int index = 1;  // from 1
  std::filesystem::path local;
  std::int64_t size = 0;
};

// The file `file` (from 0) of a seeded torrent.
Target target(const SeededTorrent& t, std::size_t file);
// The torrent that seeds `path`; throws std::runtime_error when none does.
const SeededTorrent& torrent_of(const std::vector<SeededTorrent>& torrents, const std::filesystem::path& path);
// Adds every torrent by its magnet link and waits (60 s at most each) for
// its file list; throws std::runtime_error when that fails.
void add_and_wait(const std::string& base, const std::vector<SeededTorrent>& torrents);

// What every client adds to; one lock for all, taken once a request.
class Tally {
 public:
  explicit Tally(load_clock::time_point end) : end_(end) {}
  bool over() const { return load_clock::now() >= end_; }
  void fail(const std::string& note);
  void whole(std::int64_t bytes, double ms, bool finished);
  void range(double first_byte_ms);
  void segment(double ms);
  void run_start(double ms);
  void compared(std::int64_t bytes, std::int64_t wrong);
  LoadFigures figures();

 private:
  const load_clock::time_point end_;
  std::mutex mu_;
  LoadFigures f_;
  double whole_ms_ = 0;
  std::vector<double> range_ms_, segment_ms_, run_ms_;
};

// A GET of `length` bytes of a file from `from` (-1: to its end), every
// body byte compared with the file as it arrives; stopped at the load's end.
struct Compared {
  long status = 0;
  std::string error;
  double first_byte_ms = -1;
  double ms = 0;
  std::int64_t bytes = 0;
  std::int64_t wrong = 0;
  bool cut = false;  // the load ended first
};
// `from_address`: the loopback address the request leaves from (empty: any).
Compared compared_get(const std::string& url, const Target& t, std::int64_t from, std::int64_t length,
                      const Tally& tally, const std::string& from_address = {});
std::string stream_url(const std::string& base, const Target& t);
// Counts the compared bytes; true when the answer was whole and right, else
// counts a failure.
bool answered_right(const Compared& c, std::int64_t want_bytes, const std::string& what, Tally& tally);

// Reads the whole file again and again until the load ends.
void whole_reader(const std::string& base, const Target& t, Tally& tally, const std::string& from_address = {});
// The server's VmRSS every 0.5 s until the load ends.
void sample_rss(pid_t pid, load_clock::time_point start, const Tally& tally, std::vector<RssSample>& out);
// The tally's figures with the samples and their peaks (after `settle` for
// the settled ones).
LoadFigures finish_figures(Tally& tally, std::vector<RssSample> samples, std::chrono::seconds settle);

// `size` bytes of a seeded pseudo-random stream; throws std::runtime_error
// when the file cannot be written.
void write_random_file(const std::filesystem::path& out, std::int64_t size, std::uint64_t seed);

double ms_between(load_clock::time_point a, load_clock::time_point b);
double median_of(std::vector<double> v);

}  // namespace cv::test_support
