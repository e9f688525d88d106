#pragma once
// HDR metadata in HEVC prefix SEI messages: mastering display colour volume
// (payload type 137) and content light level (144), found in a transport
// stream sample or in raw Annex B bytes. Pure byte work (no I/O), so the
// fuzz target compiles it straight in. Nothing is ever read past its end.
#include <cstddef>
#include <cstdint>
#include <span>

namespace corvanta::decoder {

struct HdrFlags {
  bool mastering_display = false;
  bool content_light_level = false;
  bool both() const { return mastering_display && content_light_level; }
  void merge(const HdrFlags& other) {
    mastering_display = mastering_display || other.mastering_display;
    content_light_level = content_light_level || other.content_light_level;
  }
};

using Bytes = std::span<const std::uint8_t>;

// A transport stream sample (188- or 192-byte packets, found by their sync
// bytes) demultiplexed to its HEVC stream; anything else is taken as Annex B.
HdrFlags detect_hdr_sei(Bytes sample);
// Every NAL unit between Annex B start codes.
HdrFlags scan_annexb_for_hdr_sei(Bytes bytes);
// One NAL unit with its 2-byte header; only prefix SEI (type 39) counts.
void parse_hevc_prefix_sei(Bytes unit, HdrFlags& flags);

}  // namespace corvanta::decoder
