#pragma once
// ffmpeg and ffprobe as child processes (argv only) for the end-to-end tests:
// small test clips made at run time, and what ffprobe reports of a file or
// URL.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/child_process.hpp"

namespace cv::test_support {

// "ffmpeg" and "ffprobe" from PATH, or from CORVANTA_TEST_FFMPEG_DIR when set.
std::string ffmpeg_path();
std::string ffprobe_path();

struct ClipSpec {
  double seconds = 4.0;
  int width = 320;
  int height = 240;
  int rate = 25;
  // Every `gop` frames a key frame, so a seek into the middle finds one.
  int gop = 25;
};

// An H.264/AAC clip (testsrc picture and a sine tone) at `out`, its container
// taken from the extension (.mp4 or .mkv). The answer is ffmpeg's result.
RunResult make_clip(const std::filesystem::path& out, const ClipSpec& spec = {});

// ffprobe -show_format -show_streams as JSON, for a path or a URL.
std::optional<nlohmann::json> probe(const std::string& input,
                                    std::chrono::milliseconds limit = std::chrono::milliseconds(60000));

// The codec names of the streams ffprobe reported, in stream order.
std::vector<std::string> codec_names(const nlohmann::json& probed);
// format.duration in seconds (-1 when absent).
double duration_of(const nlohmann::json& probed);

// Decodes the video of `input` from `start_seconds` for `seconds`: one line a
// decoded frame (stream, pts, size and MD5 of the picture, from ffmpeg's
// framemd5 muxer), so two inputs compare frame by frame.
struct DecodeResult {
  RunResult run;
  std::vector<std::string> frames;
};
DecodeResult decode_from(const std::string& input, double start_seconds, double seconds,
                         std::chrono::milliseconds limit = std::chrono::milliseconds(60000));
// Every picture of `input`, from its start to its end. (ffmpeg's HLS reader
// drops the first pictures on any -ss, even -ss 0, so HLS plays use this.)
DecodeResult decode_all(const std::string& input, std::chrono::milliseconds limit = std::chrono::milliseconds(60000));

}  // namespace cv::test_support
