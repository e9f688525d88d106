#pragma once
// ISO base media boxes: the header reader and the walker over a byte range.
// Nothing here trusts the sizes it reads: a malformed box ends the walk.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace corvanta::media {

using FourCc = std::array<char, 4>;

constexpr FourCc fourcc(const char (&s)[5]) { return {s[0], s[1], s[2], s[3]}; }

struct BoxEntry {
  std::size_t content_start = 0;  // after the 8- or 16-byte header
  FourCc type{};
  std::size_t end = 0;  // offset after the box
};

// 8 or 16 when a box header is readable at the front of `bytes`.
std::optional<std::size_t> box_header_size(std::string_view bytes);

// The boxes laid end to end in `bytes`, up to the first malformed one (a size
// below its header, a size-0 box, or one running past the end).
std::vector<BoxEntry> walk_boxes(std::string_view bytes);

// The children of the box at the front of `box` (its header skipped),
// offsets relative to `box`; none when the header is unreadable.
std::vector<BoxEntry> walk_children(std::string_view box);

inline std::string_view content_of(std::string_view range, const BoxEntry& e) {
  return range.substr(e.content_start, e.end - e.content_start);
}

std::uint32_t read_be32(std::string_view bytes, std::size_t at);
std::uint64_t read_be64(std::string_view bytes, std::size_t at);

}  // namespace corvanta::media
