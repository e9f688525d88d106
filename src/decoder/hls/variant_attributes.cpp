/*
 * Turns a probe result into the attributes of one HLS variant. Bandwidth needs only size and
 * duration, so a file without video still gets it, with SDR as its range; the rest comes from the
 * first video track.
 */
#include "decoder/hls/variant_attributes.hpp"

#include <string_view>

#include "hls/codecs.hpp"

namespace corvanta::decoder {
namespace {

const MediaProbeTrack* first_video(const MediaProbeResult& probe) {
  for (const auto& t : probe.Tracks)
    if (t.Type == "video") return &t;
  return nullptr;
}

// The PQ signs are tested before HLG, so a track with arib-std-b67 transfer and mastering display
// data is still PQ.
std::string video_range(const MediaProbeTrack& v) {
  if (v.IsDolbyVision.value_or(false)) return "PQ";
  if ((v.Transfer && *v.Transfer == "smpte2084") || v.HasMasteringDisplayInfo.value_or(false) ||
      v.HasContentLightLevel.value_or(false))
    return "PQ";
  if (v.Transfer && *v.Transfer == "arib-std-b67") return "HLG";
  return "SDR";
}

std::optional<std::string> codecs(const MediaProbeResult& probe, const MediaProbeTrack& v) {
  std::string name;
  if (v.Codec) {
    name = *v.Codec;
  } else {
    // Without a codec name the caps name serves: "video/x-h265" gives "h265", and another prefix
    // gives no CODECS value.
    constexpr std::string_view prefix = "video/x-";
    if (std::string_view(v.CapsName).substr(0, prefix.size()) != prefix) return std::nullopt;
    name = v.CapsName.substr(prefix.size());
  }
  // An unknown bit depth counts as not ten-bit.
  const bool ten_bit = v.BitDepth && *v.BitDepth > 9;
  bool has_audio = false;
  for (const auto& t : probe.Tracks) has_audio = has_audio || t.Type == "audio";
  return media::hls_codecs_string(name, ten_bit, has_audio);
}

}  // namespace

media::VariantAttributes hls_variant_attributes(const MediaProbeResult& probe) {
  media::VariantAttributes a;
  const bool size_known = probe.FileSize && *probe.FileSize > 0;
  const bool duration_known = probe.DurationNS && *probe.DurationNS > 0;
  // The flags say whether the numbers count; an unknown size or duration is passed as 0.
  a.bandwidth = media::hls_bandwidth(size_known, size_known ? static_cast<std::uint64_t>(*probe.FileSize) : 0,
                                     duration_known,
                                     duration_known ? static_cast<double>(*probe.DurationNS) / 1e9 : 0);
  const MediaProbeTrack* v = first_video(probe);
  if (!v) {
    a.video_range = "SDR";
    return a;
  }
  if (v->Width && v->Height && *v->Width > 0 && *v->Height > 0) a.resolution = {{*v->Width, *v->Height}};
  a.video_range = video_range(*v);
  a.codecs = codecs(probe, *v);
  return a;
}

}  // namespace corvanta::decoder
