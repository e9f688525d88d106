#pragma once
// What a probe knows of one file of one torrent: its video, audio and
// subtitle tracks and the container's duration, start time and size.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvanta::decoder {

struct MediaProbeTrack {
  std::uint64_t Index = 0;  // among tracks of the same Type, from 0
  std::string Type;         // "video", "audio" or "subtitle"
  std::string CapsName;     // "video/x-h264", "audio/mpeg", ...
  std::optional<std::string> Title;
  std::optional<std::string> Language;
  std::optional<std::int64_t> Channels;
  std::optional<std::int64_t> Width;
  std::optional<std::int64_t> Height;
  std::optional<std::string> Transfer;
  std::optional<std::int64_t> BitDepth;
  std::optional<bool> IsDolbyVision;
  std::optional<bool> HasMasteringDisplayInfo;
  std::optional<bool> HasContentLightLevel;
  std::optional<std::string> Codec;
  bool operator==(const MediaProbeTrack&) const = default;
};

struct MediaProbeResult {
  std::vector<MediaProbeTrack> Tracks;
  std::optional<std::int64_t> DurationNS;
  std::optional<std::int64_t> StartTimeNS;
  std::optional<std::int64_t> FileSize;
  bool operator==(const MediaProbeResult&) const = default;
};

}  // namespace corvanta::decoder
