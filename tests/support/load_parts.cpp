#include "support/load_parts.hpp"

#include <algorithm>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/child_process.hpp"
#include "support/http_client.hpp"
#include "support/media_tools.hpp"

namespace cv::test_support {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

void make_video(const fs::path& out, std::int64_t bytes, int seed, int mbit, int clip_seconds) {
  const fs::path clip = out.string() + ".clip.mp4";
  const std::string rate = std::to_string(mbit) + "M", buffer = std::to_string(2 * mbit) + "M";
  const std::string seconds = std::to_string(clip_seconds);
  const auto encoded = run_to_end(
      {ffmpeg_path(), "-nostdin", "-hide_banner", "-v", "error", "-y", "-f", "lavfi", "-i",
       "testsrc2=size=1280x720:rate=25:duration=" + seconds + ",noise=alls=20:allf=t:all_seed=" + std::to_string(seed),
       "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=" + seconds, "-map", "0:v", "-map", "1:a",
       "-c:v", "libx264", "-preset", "ultrafast", "-threads", "3", "-pix_fmt", "yuv420p", "-g", "50", "-b:v", rate,
       "-maxrate", rate, "-bufsize", buffer, "-c:a", "aac", "-b:a", "128k", "-ac", "2", clip.string()},
      current_environment(), 600000ms);
  if (!encoded.exited_zero()) throw std::runtime_error("ffmpeg made no clip: " + encoded.err);
  const auto looped = run_to_end({ffmpeg_path(), "-nostdin", "-hide_banner", "-v", "error", "-y", "-stream_loop", "-1",
                                  "-i", clip.string(), "-c", "copy", "-fs", std::to_string(bytes), out.string()},
                                 current_environment(), 600000ms);
  std::error_code ec;
  fs::remove(clip, ec);
  if (!looped.exited_zero()) throw std::runtime_error("ffmpeg made no video: " + looped.err);
}

bool boxes_fill(const std::string& body, const std::vector<std::string>& allowed) {
  std::size_t at = 0;
  while (at + 8 <= body.size()) {
    const auto* p = reinterpret_cast<const unsigned char*>(body.data() + at);
    const std::uint64_t size = (std::uint64_t{p[0]} << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
    const std::string type = body.substr(at + 4, 4);
    if (size < 8 || at + size > body.size()) return false;
    if (std::find(allowed.begin(), allowed.end(), type) == allowed.end()) return false;
    at += size;
  }
  return at == body.size() && at > 0;
}

std::vector<std::string> uris_of(const std::string& playlist, std::string* map_uri, std::vector<double>* durations) {
  std::vector<std::string> out;
  std::istringstream lines(playlist);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (map_uri && line.rfind("#EXT-X-MAP:URI=\"", 0) == 0) *map_uri = line.substr(16, line.find('"', 16) - 16);
    if (durations && line.rfind("#EXTINF:", 0) == 0) durations->push_back(std::strtod(line.c_str() + 8, nullptr));
    if (!line.empty() && line.front() != '#') out.push_back(line);
  }
  return out;
}

void sample_rss(pid_t pid, clock_type::time_point start, clock_type::time_point end, std::vector<RssSample>& out) {
  while (clock_type::now() < end) {
    out.push_back({std::chrono::duration<double>(clock_type::now() - start).count(), proc_status_bytes(pid, "VmRSS:")});
    std::this_thread::sleep_for(500ms);
  }
}

std::int64_t peak_from(const std::vector<RssSample>& samples, double from_s) {
  std::int64_t peak = 0;
  for (const auto& s : samples)
    if (s.at_s >= from_s) peak = std::max(peak, s.rss);
  return peak;
}

void wait_for_metadata(const std::string& base, const std::string& hash) {
  const auto start = clock_type::now();
  for (;;) {
    const auto r = http_post_json(base + "/torrents",
                                  nlohmann::json{{"action", "get"}, {"hash", hash}, {"wait_ms", 1000}}.dump());
    const auto doc = nlohmann::json::parse(r.body, nullptr, false);
    if (r.status == 200 && !doc.is_discarded() && doc.contains("file_stats") && !doc["file_stats"].empty()) return;
    if (clock_type::now() - start > 60s) throw std::runtime_error("no metadata in 60 s: " + r.body);
    std::this_thread::sleep_for(100ms);
  }
}

}  // namespace cv::test_support
