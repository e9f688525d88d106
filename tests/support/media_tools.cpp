#include "support/media_tools.hpp"

#include <cstdlib>
#include <sstream>

namespace cv::test_support {
namespace {

std::string tool(const char* name) {
  const char* dir = std::getenv("CORVANTA_TEST_FFMPEG_DIR");
  if (dir && *dir) return (std::filesystem::path(dir) / name).string();
  return name;
}

std::string number(double v) {
  std::ostringstream out;
  out << v;
  return out.str();
}

}  // namespace

std::string ffmpeg_path() { return tool("ffmpeg"); }
std::string ffprobe_path() { return tool("ffprobe"); }

RunResult make_clip(const std::filesystem::path& out, const ClipSpec& spec) {
  const std::string size = std::to_string(spec.width) + "x" + std::to_string(spec.height);
  return run_to_end(
      {ffmpeg_path(), "-nostdin", "-hide_banner", "-v", "error", "-y",
       "-f", "lavfi", "-i", "testsrc=size=" + size + ":rate=" + std::to_string(spec.rate) +
                                ":duration=" + number(spec.seconds),
       "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=" + number(spec.seconds),
       "-map", "0:v", "-map", "1:a", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
       "-g", std::to_string(spec.gop), "-c:a", "aac", "-b:a", "64k", "-shortest", out.string()},
      current_environment());
}

std::optional<nlohmann::json> probe(const std::string& input, std::chrono::milliseconds limit) {
  const auto r = run_to_end({ffprobe_path(), "-hide_banner", "-v", "error", "-print_format", "json",
                             "-show_format", "-show_streams", input},
                            current_environment(), limit);
  if (!r.exited_zero()) return std::nullopt;
  auto doc = nlohmann::json::parse(r.out, nullptr, false);
  if (doc.is_discarded()) return std::nullopt;
  return doc;
}

std::vector<std::string> codec_names(const nlohmann::json& probed) {
  std::vector<std::string> out;
  if (!probed.contains("streams")) return out;
  for (const auto& s : probed["streams"]) out.push_back(s.value("codec_name", ""));
  return out;
}

double duration_of(const nlohmann::json& probed) {
  if (!probed.contains("format") || !probed["format"].contains("duration")) return -1;
  try {
    return std::stod(probed["format"]["duration"].get<std::string>());
  } catch (const std::exception&) {
    return -1;
  }
}

namespace {

DecodeResult decode(std::vector<std::string> argv, std::chrono::milliseconds limit) {
  DecodeResult d;
  d.run = run_to_end(std::move(argv), current_environment(), limit);
  if (!d.run.exited_zero()) return d;
  std::istringstream lines(d.run.out);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty() && line.front() != '#') d.frames.push_back(line);
  return d;
}

}  // namespace

DecodeResult decode_from(const std::string& input, double start_seconds, double seconds,
                         std::chrono::milliseconds limit) {
  return decode({ffmpeg_path(), "-nostdin", "-hide_banner", "-v", "error", "-ss", number(start_seconds), "-i", input,
                 "-t", number(seconds), "-map", "0:v", "-f", "framemd5", "-"},
                limit);
}

DecodeResult decode_all(const std::string& input, std::chrono::milliseconds limit) {
  return decode({ffmpeg_path(), "-nostdin", "-hide_banner", "-v", "error", "-i", input, "-map", "0:v", "-f",
                 "framemd5", "-"},
                limit);
}

}  // namespace cv::test_support
