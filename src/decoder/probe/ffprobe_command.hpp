#pragma once
// The ffprobe command line of one probe run. ffprobe reads the file through
// this server's own stream route over loopback, and may open nothing else:
// only the protocols that URL needs and only the container formats the
// server plays are allowed, so a playlist, concat list or image sequence
// under a video name is refused before it can reach anywhere.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "process/child_process.hpp"

namespace corvanta::decoder {

struct ProbeBudget {
  std::string input_url;
  std::string probe_size;
  std::string analyze_duration;
  bool no_seeking = false;
  bool no_fps_probe = false;
};

inline constexpr std::string_view kProbeProtocols = "http,tcp";
inline constexpr std::string_view kProbeFormats = "matroska,webm,mov,mp4,m4a,3gp,3g2,mj2,mpegts,avi";

// "http://127.0.0.1:<port>/stream/video?link=<hash>&index=<n>&play"; none
// unless `hash` is an info-hash (its canonical 40-hex form goes in).
std::optional<std::string> loopback_stream_url(std::uint16_t port, std::string_view hash,
                                               std::uint32_t file_index);
// That URL with "&probe=<token>": its reads are reported under the token
// (ProbeReads), which this server drew.
std::string watched_stream_url(std::string url, std::string_view token);

// The quick budget reads without seeking only an unseekable container: an
// MP4 or MOV may keep its index at the end, which a read without seeking
// reaches only after the whole file.
ProbeBudget quick_probe_budget(std::string url, bool unseekable = true);
ProbeBudget full_probe_budget(std::string url, bool unseekable);

process::Command build_ffprobe_command(const std::filesystem::path& ffprobe, const ProbeBudget& budget);

}  // namespace corvanta::decoder
