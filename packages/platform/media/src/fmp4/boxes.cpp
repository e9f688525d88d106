/*
 * Decodes big-endian box headers and turns a byte range into a list of offsets, without copying
 * any content. The walkers check lengths before they read; read_be32 and read_be64 do not, so
 * their callers must.
 */
#include "fmp4/boxes.hpp"

namespace corvanta::media {

std::uint32_t read_be32(std::string_view b, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

std::uint64_t read_be64(std::string_view b, std::size_t at) {
  return (static_cast<std::uint64_t>(read_be32(b, at)) << 32) | read_be32(b, at + 4);
}

std::optional<std::size_t> box_header_size(std::string_view bytes) {
  if (bytes.size() < 8) return std::nullopt;
  if (read_be32(bytes, 0) == 1) {
    if (bytes.size() < 16) return std::nullopt;
    return 16;
  }
  return 8;
}

std::vector<BoxEntry> walk_boxes(std::string_view bytes) {
  std::vector<BoxEntry> out;
  std::size_t pos = 0;
  // pos never passes the end, since a box is accepted only if it fits in what is left, so this
  // subtraction cannot wrap.
  while (bytes.size() - pos >= 8) {
    const std::uint32_t size32 = read_be32(bytes, pos);
    std::uint64_t size = 0;
    std::size_t header = 8;
    if (size32 == 1) {
      if (bytes.size() - pos < 16) break;
      size = read_be64(bytes, pos + 8);
      if (size < 16) break;
      header = 16;
    } else {
      if (size32 < 8) break;
      size = size32;
    }
    if (size > bytes.size() - pos) break;  // also guards the addition below
    BoxEntry e;
    e.content_start = pos + header;
    for (std::size_t i = 0; i < 4; ++i) e.type[i] = bytes[pos + 4 + i];
    e.end = pos + static_cast<std::size_t>(size);
    out.push_back(e);
    pos = e.end;
  }
  return out;
}

std::vector<BoxEntry> walk_children(std::string_view box) {
  const auto h = box_header_size(box);
  if (!h) return {};
  // Only the box's own bytes: whatever follows it in `box` is not a child.
  std::uint64_t size = *h == 16 ? read_be64(box, 8) : read_be32(box, 0);
  // A box claiming less than its header (size 0 included) or more than is there is taken to fill
  // the view; a 24-byte box in a 40-byte view has only bytes 8 to 23 walked.
  if (size < *h || size > box.size()) size = box.size();
  auto children = walk_boxes(box.substr(*h, static_cast<std::size_t>(size) - *h));
  for (auto& c : children) {
    c.content_start += *h;
    c.end += *h;
  }
  return children;
}

}  // namespace corvanta::media
