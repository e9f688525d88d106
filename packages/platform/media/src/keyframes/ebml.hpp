#pragma once
// EBML, the element encoding of Matroska and WebM: an ID with its length
// marker, a variable-length size (all value bits set: unknown), the payload.
// Every read is bounds-checked against the buffer; nothing here allocates.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "keyframes/scan_budget.hpp"

namespace corvanta::media {

using Bytes = std::span<const std::uint8_t>;

struct EbmlHeader {
  std::uint32_t id = 0;                // with its length-marker bits, as stored
  std::optional<std::uint64_t> size;   // none: unknown size
  std::size_t header_length = 0;       // ID and size bytes
};

// A complete element: its payload lies inside the buffer it was read from.
struct EbmlElement {
  std::uint32_t id = 0;
  std::size_t payload_offset = 0;
  std::size_t payload_size = 0;
  std::size_t end() const { return payload_offset + payload_size; }
};

// The element header at `pos`; none when it is malformed or any of its
// bytes lies past the buffer.
std::optional<EbmlHeader> read_ebml_vint(Bytes buffer, std::size_t pos);

// The element at `pos` when its header is valid, its size known and its
// payload ends inside the buffer.
std::optional<EbmlElement> next_ebml_element(Bytes buffer, std::size_t pos);

// 0 to 8 bytes big-endian; none for more than 8.
std::optional<std::uint64_t> read_be_uint(Bytes bytes);

// The payload of the element at the start of `bytes` when it has the ID
// `id`, cut to the bytes at hand (an element longer than the buffer, or of
// unknown size, gives what the buffer holds of it).
std::optional<Bytes> mkv_element_payload(Bytes bytes, std::uint32_t id);

// Calls fn(element) for each complete child of `payload` in order, until a
// child is missing or incomplete or fn returns false.
template <class Fn>
void for_each_ebml_child(Bytes payload, Fn&& fn) {
  std::size_t pos = 0;
  while (pos < payload.size()) {
    auto element = next_ebml_element(payload, pos);
    if (!element) return;
    if (!fn(*element)) return;
    pos = element->end();
  }
}

// The same walk with each child paid from `budget` before fn sees it: the
// walk ends when the budget does.
template <class Fn>
void for_each_ebml_child(Bytes payload, ScanBudget& budget, Fn&& fn) {
  for_each_ebml_child(payload, [&](const EbmlElement& e) { return budget.take() && fn(e); });
}

// The payload bytes of a child element.
inline Bytes ebml_payload(Bytes buffer, const EbmlElement& e) {
  return buffer.subspan(e.payload_offset, e.payload_size);
}

}  // namespace corvanta::media
