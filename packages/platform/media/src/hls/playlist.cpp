/*
 * Builds the playlist texts and the bandwidth figure they advertise. Optional attributes that are
 * absent or empty are left out of the master playlist, while unusable numbers are replaced by
 * small valid ones so that each line stays well formed.
 */
#include "hls/playlist.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "hls/segment_name.hpp"

namespace corvanta::media {

VariantAttributes default_variant_attributes() {
  VariantAttributes a;
  a.bandwidth = kDefaultBandwidth;
  return a;
}

std::uint64_t hls_bandwidth(bool size_known, std::uint64_t size, bool duration_known, double duration) {
  if (!size_known || !duration_known || size == 0 || !std::isfinite(duration) || duration <= 0)
    return kDefaultBandwidth;
  // Bytes to bits per second plus the margin: 1000000000 bytes over 3600 s give about 2222222, and
  // with 15 % more 2555556 after rounding.
  const double x = static_cast<double>(size) * 8.0 / duration * 1.15;
  if (!std::isfinite(x) || x <= 0) return kDefaultBandwidth;
  const double r = std::round(x);
  // Converting a double of 2^64 or more to uint64_t is undefined, so it is caught before the cast;
  // the clamp then brings it down to 120000000.
  const std::uint64_t bps = r >= 18446744073709551615.0 ? UINT64_MAX : static_cast<std::uint64_t>(r);
  return std::clamp<std::uint64_t>(bps, 500000, 120000000);
}

std::string write_master_playlist(const VariantAttributes& a, std::string_view stream_uri) {
  std::string out = "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-INDEPENDENT-SEGMENTS\n";
  out += "#EXT-X-STREAM-INF:BANDWIDTH=";
  // A bandwidth of 0, the struct's default, is written as 1.
  out += std::to_string(std::max<std::uint64_t>(a.bandwidth, 1));
  if (a.resolution && a.resolution->first > 0 && a.resolution->second > 0) {
    out += ",RESOLUTION=";
    out += std::to_string(a.resolution->first);
    out += 'x';
    out += std::to_string(a.resolution->second);
  }
  if (a.video_range && !a.video_range->empty()) {
    out += ",VIDEO-RANGE=";
    out += *a.video_range;
  }
  if (a.codecs && !a.codecs->empty()) {
    out += ",CODECS=\"";
    out += *a.codecs;
    out += '"';
  }
  out += '\n';
  out += stream_uri;
  out += '\n';
  return out;
}

std::string write_media_playlist(const SegmentPlan& plan, std::string_view query) {
  std::string out;
  // A rough guess that saves reallocations; a long query simply makes the string grow.
  out.reserve(plan.segments.size() * 64 + 256);
  out += "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:";
  out += std::to_string(plan.target_duration_sec == 0 ? 1 : plan.target_duration_sec);
  out += "\n#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-PLAYLIST-TYPE:VOD\n#EXT-X-INDEPENDENT-SEGMENTS\n";
  out += "#EXT-X-MAP:URI=\"init.mp4?";
  out += query;
  out += "\"\n";
  char extinf[400];  // room for any finite double in %.6f
  for (const auto& s : plan.segments) {
    // A plan read back from storage could carry a non-finite duration.
    const double d = std::isfinite(s.duration_sec) ? std::max(s.duration_sec, 0.001) : 0.001;
    // Six decimals, so 6 s is written as 6.000000 and a zero duration, raised above, as 0.001000.
    std::snprintf(extinf, sizeof extinf, "#EXTINF:%.6f,\n", d);
    out += extinf;
    out += segment_file_name(s.index);
    out += '?';
    out += query;
    out += '\n';
  }
  // Marks the list as complete, so players do not reload it for more segments.
  out += "#EXT-X-ENDLIST\n";
  return out;
}

}  // namespace corvanta::media
