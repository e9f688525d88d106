#pragma once
// Media files for the keyframe tests, made with ffmpeg at test time, and the
// keyframe times ffprobe reports of them. Header-only: the engine tests use
// it too.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/media_tools.hpp"

namespace corvanta::media::test {

struct Fixture {
  const char* name = "";  // file name, its extension picks the container
  std::vector<std::string> output_args;  // after the codecs
  double seconds = 20;    // 12 for WebM
  bool webm = false;      // VP8 and Opus instead of H.264 and AAC
  std::string key_times;  // "-force_key_frames" times, with keyint opened up; empty: -g 50
  bool void_cues_seek = false;  // the SeekHead's entry for the Cues overwritten
};

// Overwrites the Seek entry naming the Cues with a Void element of the same
// length, so only a search finds the Cues. False when there is none.
inline bool void_cues_seek_entry(std::vector<std::uint8_t>& file) {
  const std::uint8_t entry[] = {0x53, 0xAB, 0x84, 0x1C, 0x53, 0xBB, 0x6B};  // SeekID = Cues
  auto at = std::search(file.begin(), file.begin() + std::min<std::size_t>(file.size(), 4096),
                        std::begin(entry), std::end(entry));
  if (at == file.begin() + std::min<std::size_t>(file.size(), 4096)) return false;
  // The Seek element (4D BB and one size byte) ends its header right before.
  const std::size_t seek = static_cast<std::size_t>(at - file.begin()) - 3;
  if (file[seek] != 0x4D || file[seek + 1] != 0xBB || (file[seek + 2] & 0x80) == 0) return false;
  const std::size_t length = 3 + (file[seek + 2] & 0x7F);
  file[seek] = 0xEC;
  file[seek + 1] = static_cast<std::uint8_t>(0x80 | (length - 2));
  std::fill(file.begin() + static_cast<std::ptrdiff_t>(seek + 2),
            file.begin() + static_cast<std::ptrdiff_t>(seek + length), 0);
  return true;
}

// Every container and layout the index knows about.
inline std::vector<Fixture> keyframe_fixtures() {
  auto make = [](const char* name, std::vector<std::string> args = {}) {
    Fixture f;
    f.name = name;
    f.output_args = std::move(args);
    return f;
  };
  std::vector<Fixture> all = {
      make("cues_end.mkv"),
      make("cues_front.mkv", {"-cues_to_front", "1"}),
      make("no_cues.mkv", {"-live", "1"}),
      make("no_seek_cues.mkv"),
      make("clip.webm"),
      make("moov_end.mp4"),
      make("faststart.mp4", {"-movflags", "+faststart"}),
      make("clip.mov"),
      make("fragmented.mp4", {"-movflags", "frag_keyframe+empty_moov"}),
      make("variable_gop.mkv"),
      make("variable_gop.mp4"),
  };
  all[3].void_cues_seek = true;
  all[4].webm = true;
  all[9].key_times = "0,1.2,2.4,7.0,7.6,12.4,13.0,18.2";
  all[10].key_times = "0,0.6,5.2,9.6,10.4,15.0,19.0";
  return all;
}

inline std::vector<std::uint8_t> file_bytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Makes the fixture in `dir`; the path, or none when ffmpeg failed.
inline std::optional<std::filesystem::path> make_fixture(const std::filesystem::path& dir,
                                                         const Fixture& f) {
  using cv::test_support::ffmpeg_path;
  const auto out = dir / f.name;
  // VP8 is slow to encode: a smaller, shorter picture.
  const std::string secs = std::to_string(f.webm ? 12.0 : f.seconds);
  const std::string size = f.webm ? "160x120" : "320x240";
  std::vector<std::string> argv = {
      ffmpeg_path(), "-nostdin", "-hide_banner", "-v", "error", "-y",
      "-f", "lavfi", "-i", "testsrc=size=" + size + ":rate=25:duration=" + secs,
      "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=" + secs,
      "-map", "0:v", "-map", "1:a"};
  if (f.webm) {
    argv.insert(argv.end(), {"-c:v", "libvpx", "-deadline", "realtime", "-cpu-used", "16",
                             "-lag-in-frames", "0", "-crf", "30", "-b:v", "1M", "-c:a", "libopus",
                             "-b:a", "32k"});
  } else {
    argv.insert(argv.end(), {"-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p",
                             "-sc_threshold", "0", "-c:a", "aac", "-b:a", "48k"});
  }
  if (f.key_times.empty()) {
    argv.insert(argv.end(), {"-g", "50"});
    if (f.webm) argv.insert(argv.end(), {"-keyint_min", "50"});
  } else {
    argv.insert(argv.end(), {"-g", "1000", "-keyint_min", "1000", "-force_key_frames", f.key_times});
  }
  argv.insert(argv.end(), f.output_args.begin(), f.output_args.end());
  argv.push_back(out.string());
  auto r = cv::test_support::run_to_end(argv, cv::test_support::current_environment(),
                                        std::chrono::milliseconds(120000));
  if (!r.exited_zero() || !std::filesystem::exists(out)) return std::nullopt;
  if (f.void_cues_seek) {
    auto bytes = file_bytes(out);
    if (!void_cues_seek_entry(bytes)) return std::nullopt;
    std::ofstream(out, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  return out;
}

// The presentation times of the video key frames, as ffprobe reports them.
inline std::vector<double> ffprobe_keyframes(const std::filesystem::path& file) {
  auto r = cv::test_support::run_to_end(
      {cv::test_support::ffprobe_path(), "-v", "error", "-select_streams", "v:0", "-skip_frame",
       "nokey", "-show_entries", "frame=pts_time,key_frame", "-of", "csv=p=0", file.string()},
      cv::test_support::current_environment(), std::chrono::milliseconds(120000));
  std::vector<double> out;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    // "<key_frame>,<pts_time>" in ffprobe's field order.
    auto comma = line.find(',');
    if (comma == std::string::npos) continue;
    const std::string key = line.substr(0, comma);
    const std::string pts = line.substr(comma + 1, line.find(',', comma + 1) - comma - 1);
    if (key != "1" || pts.empty() || pts == "N/A") continue;
    out.push_back(std::stod(pts));
  }
  return out;
}

// Sorted, repeats within 1 ms dropped: keyframe lists in the order found
// may repeat a time (two cue tracks) or run out of order.
inline std::vector<double> distinct_sorted(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  std::vector<double> out;
  for (double t : times)
    if (out.empty() || std::fabs(t - out.back()) > 0.001) out.push_back(t);
  return out;
}

}  // namespace corvanta::media::test
