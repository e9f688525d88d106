/*
 * Builds the loopback URL and the argument list of one ffprobe run. The URL, marked with a token
 * where its reads are watched, goes into a quick or full budget, from which build_ffprobe_command
 * makes the command.
 */
#include "decoder/probe/ffprobe_command.hpp"

#include "auth/infohash.hpp"
#include "auth/stream_query.hpp"

namespace corvanta::decoder {

std::optional<std::string> loopback_stream_url(std::uint16_t port, std::string_view hash,
                                               std::uint32_t file_index) {
  // Only the canonical form ever reaches the URL: no outside text does.
  auto canonical = auth::canonical_infohash(hash);
  if (!canonical) return std::nullopt;
  return "http://127.0.0.1:" + std::to_string(port) + "/stream/video?link=" + *canonical +
         "&index=" + std::to_string(file_index) + "&play";
}

std::string watched_stream_url(std::string url, std::string_view token) {
  return url + "&" + std::string(auth::kProbeTokenParam) + "=" + std::string(token);
}

ProbeBudget quick_probe_budget(std::string url, bool unseekable) {
  // Reads up to 524288 bytes and analyzes 250000 microseconds, a quarter of a second; the full
  // budget allows 4000000 bytes and 1.5 s.
  return ProbeBudget{std::move(url), "524288", "250000", unseekable, true};
}

ProbeBudget full_probe_budget(std::string url, bool unseekable) {
  return ProbeBudget{std::move(url), "4000000", "1500000", unseekable, false};
}

process::Command build_ffprobe_command(const std::filesystem::path& ffprobe, const ProbeBudget& budget) {
  process::Command c;
  c.program = ffprobe;
  // parse_ffprobe_json needs the streams section and takes duration, start and size from the
  // format section, so both stay requested, as JSON.
  c.args = {"-v",           "error",           "-analyzeduration", budget.analyze_duration,
            "-probesize",   budget.probe_size, "-show_format",     "-show_streams",
            "-of",          "json"};
  if (budget.no_seeking) c.args.insert(c.args.end(), {"-seekable", "0"});
  // Spares the extra frames ffprobe would read to estimate the frame rate.
  if (budget.no_fps_probe) c.args.insert(c.args.end(), {"-fpsprobesize", "0"});
  c.args.insert(c.args.end(), {"-protocol_whitelist", std::string(kProbeProtocols), "-format_whitelist",
                               std::string(kProbeFormats), "-i", budget.input_url});
  return c;
}

}  // namespace corvanta::decoder
