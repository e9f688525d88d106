#pragma once
// What the slicer reads of ffmpeg's boxes: the video track of the init
// segment, the timing of one movie fragment, and the two boxes it writes
// itself (the filler fragment and the renumbered mfhd).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvanta::media {

struct InitInfo {
  std::uint32_t track_id = 1;
  std::uint32_t timescale = 16000;
};

struct FragmentTiming {
  std::uint64_t base_decode_time = 0;  // timescale units
  std::uint64_t duration = 0;          // sum of the sample durations, timescale units
  // The first sample's composition offset: with B-frames the key frame that
  // opens a fragment is shown this long after it is decoded.
  std::int64_t first_composition_offset = 0;
};

// The first video track of a "moov" box; none without one.
std::optional<InitInfo> parse_init_segment(std::string_view moov);

// Timing of the "traf" of `track_id` in a "moof" box, else of the first
// "traf" that has a decode time.
std::optional<FragmentTiming> parse_fragment_timing(std::string_view moof, std::uint32_t track_id);

inline constexpr std::size_t kEmptyFragmentSize = 32;
// A "moof" holding only an "mfhd" with `sequence`, and an empty "mdat".
std::string build_empty_fragment(std::uint32_t sequence);

// Writes `sequence` into the first "mfhd" of a "moof" box; unchanged without one.
void rewrite_mfhd_sequence(std::string& moof, std::uint32_t sequence);

}  // namespace corvanta::media
