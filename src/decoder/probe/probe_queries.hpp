#pragma once
// The questions the HLS code asks of a probe, and the container tests on a
// file's path inside its torrent.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app_state/probe_record.hpp"

namespace corvanta::decoder {

// Some video track is HEVC ("video/x-h265").
bool probe_has_hevc_video(const MediaProbeResult& result);
// A quick probe that may stand in for a full one: the first video track has
// its size, caps and codec, every audio track its channels, and the
// duration is known.
bool is_probe_complete(const MediaProbeResult& result);
// The audio track with that index is AAC with at most two channels (or an
// unknown count), so it can be copied as is.
bool probe_audio_copyable(const MediaProbeResult& result, std::uint32_t audio);
// The first video track's codec name when the fMP4 remux cannot carry it.
std::optional<std::string> unsupported_hls_video_codec(const MediaProbeResult& result);

// Path ends (ASCII case ignored) in ".mkv", ".webm", ".mp4" or ".mov".
bool is_fast_probe_container(std::string_view path);
// Path ends in ".mkv", ".webm", ".avi", ".ts" or ".m2ts".
bool is_unseekable_container(std::string_view path);

}  // namespace corvanta::decoder
