#pragma once
// What the keyframe index needs of an MP4/MOV file: box headers, and the
// first video track's sync samples with their decode times. Pure parsers
// over bytes already read; every size and count is checked against the
// bytes at hand and a fixed cap.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "keyframes/ebml.hpp"  // Bytes

namespace corvanta::media {

inline constexpr std::size_t kMostSyncSamples = 1u << 20;
inline constexpr std::size_t kMostListedBoxes = 4096;

struct Mp4BoxHeader {
  char type[4] = {};
  std::uint64_t size = 0;          // the whole box, header included
  std::size_t header_length = 0;   // 8, or 16 with a 64-bit size
  std::string_view type_name() const { return {type, 4}; }
};

// A box lying wholly inside the buffer it was listed from.
struct Mp4Box {
  char type[4] = {};
  std::size_t offset = 0;          // of the header
  std::size_t payload_offset = 0;
  std::size_t payload_size = 0;
  std::string_view type_name() const { return {type, 4}; }
  std::size_t end() const { return payload_offset + payload_size; }
};

// The box header at `pos`: size 1 means a 64-bit size follows (then at
// least 16); otherwise at least 8. Size 0 (to the end) is refused.
std::optional<Mp4BoxHeader> read_mp4_box_header(Bytes buffer, std::size_t pos);

// The box at `pos` when it fits wholly in the buffer.
std::optional<Mp4Box> next_mp4_box(Bytes buffer, std::size_t pos);

// The boxes from the start of the buffer while each fits (at most `most`).
std::vector<Mp4Box> list_mp4_boxes(Bytes buffer, std::size_t most = kMostListedBoxes);

// The payload of the first box of that type among those listed.
std::optional<Bytes> find_mp4_box(Bytes buffer, std::string_view type);

// The file begins with a valid box header of a type that opens MP4 files.
bool is_mp4_top_level_box(Bytes head);

struct Mp4Keyframes {
  std::vector<double> keyframes;
  std::optional<double> movie_duration;
};

// The "moov" payload: the first video track with a sample-time table
// decides. Without a sync table the keyframe list is empty; none when no
// such track exists or its tables do not hold together.
std::optional<Mp4Keyframes> read_mp4_sync_samples(Bytes moov);

// Sorted ascending, repeats removed.
void dedup_sample_numbers(std::vector<std::uint32_t>& numbers);

}  // namespace corvanta::media
