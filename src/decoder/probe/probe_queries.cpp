/*
 * Answers questions about a media file from two sources: the track list of a finished probe, and
 * the ending of a path. Each function works on its arguments alone and keeps no state. Missing
 * probe fields are legal input, and each question settles for itself what an absent value means.
 */
#include "decoder/probe/probe_queries.hpp"

#include <initializer_list>

#include "lib/white_space.hpp"

namespace corvanta::decoder {

namespace {

// The pointer leads into result.Tracks, so it holds only while that vector lives unchanged; null
// when there is no video track.
const MediaProbeTrack* first_video(const MediaProbeResult& result) {
  for (const auto& t : result.Tracks) {
    if (t.Type == "video") return &t;
  }
  return nullptr;
}

bool positive(const std::optional<std::int64_t>& v) { return v && *v > 0; }

// The codecs fragmented MP4 carries for HLS, under their usual aliases.
bool fmp4_video_codec(std::string_view name) {
  const std::string n = ascii_lower(name);
  for (const char* known : {"h264", "avc", "avc1", "hevc", "h265", "hvc1", "hev1", "vp9", "vp09",
                            "av1", "av01"}) {
    if (n == known) return true;
  }
  return false;
}

bool ends_with_any(std::string_view path, std::initializer_list<std::string_view> ends) {
  const std::string lower = ascii_lower(path);
  for (auto end : ends) {
    // The size test comes first, since the subtraction would wrap for a path shorter than the
    // ending.
    if (lower.size() >= end.size() && lower.compare(lower.size() - end.size(), end.size(), end) == 0)
      return true;
  }
  return false;
}

}  // namespace

bool probe_has_hevc_video(const MediaProbeResult& result) {
  for (const auto& t : result.Tracks) {
    if (t.Type == "video" && t.CapsName == "video/x-h265") return true;
  }
  return false;
}

bool is_probe_complete(const MediaProbeResult& result) {
  const MediaProbeTrack* video = first_video(result);
  if (!video) return false;
  if (!positive(video->Width) || !positive(video->Height) || video->CapsName.empty() || !video->Codec)
    return false;
  // A file without audio passes; one audio track lacking caps or a channel count above zero fails
  // the whole probe.
  for (const auto& t : result.Tracks) {
    if (t.Type == "audio" && (t.CapsName.empty() || !positive(t.Channels))) return false;
  }
  return positive(result.DurationNS);
}

bool probe_audio_copyable(const MediaProbeResult& result, std::uint32_t audio) {
  for (const auto& t : result.Tracks) {
    if (t.Type == "audio" && t.Index == audio && t.Codec == std::optional<std::string>("aac") &&
        (!t.Channels || *t.Channels < 3))
      return true;
  }
  return false;
}

std::optional<std::string> unsupported_hls_video_codec(const MediaProbeResult& result) {
  const MediaProbeTrack* video = first_video(result);
  // Without a known video codec there is no verdict, so nullopt here does not mean supported.
  if (!video || video->CapsName.empty() || video->CapsName == "video/x-unknown") return std::nullopt;
  std::string name;
  if (video->Codec) {
    name = *video->Codec;
  } else {
    constexpr std::string_view prefix = "video/x-";
    // With no codec name the caps stand in: "video/x-h265" is tested as "h265".
    name = video->CapsName.rfind(prefix, 0) == 0 ? video->CapsName.substr(prefix.size())
                                                  : video->CapsName;
  }
  if (fmp4_video_codec(name)) return std::nullopt;
  return video->Codec ? *video->Codec : video->CapsName;
}

bool is_fast_probe_container(std::string_view path) {
  return ends_with_any(path, {".mkv", ".webm", ".mp4", ".mov"});
}

bool is_unseekable_container(std::string_view path) {
  // ".ts" does not cover ".m2ts", whose last three characters are "2ts", so both are listed.
  return ends_with_any(path, {".mkv", ".webm", ".avi", ".ts", ".m2ts"});
}

}  // namespace corvanta::decoder
