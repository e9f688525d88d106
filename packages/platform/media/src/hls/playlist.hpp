#pragma once
// The two HLS playlists: the master playlist with its one variant, and the
// VOD media playlist listing every planned segment.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "keyframes/segment_plan.hpp"

namespace corvanta::media {

struct VariantAttributes {
  std::optional<std::pair<std::int64_t, std::int64_t>> resolution;  // width, height
  std::uint64_t bandwidth = 0;                                       // bits per second
  std::optional<std::string> video_range;                           // "SDR", "HLG" or "PQ"
  std::optional<std::string> codecs;
};

inline constexpr std::uint64_t kDefaultBandwidth = 8000000;

// Bandwidth 8000000 and nothing else, for when no probe is at hand.
VariantAttributes default_variant_attributes();

// The file's mean bit rate plus 15 %, within [500000, 120000000];
// 8000000 when size or duration is unknown.
std::uint64_t hls_bandwidth(bool size_known, std::uint64_t size, bool duration_known, double duration);

std::string write_master_playlist(const VariantAttributes& attributes, std::string_view stream_uri);

// Every planned segment as "seg-NNNNN.m4s?" + query, the init segment as
// "init.mp4?" + query.
std::string write_media_playlist(const SegmentPlan& plan, std::string_view query);

}  // namespace corvanta::media
