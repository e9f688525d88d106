/*
 * Decodes one element at a time from a byte span; callers descend by passing a payload back in as
 * a new span. Both element readers build on read_ebml_vint and differ over a payload that runs
 * past the buffer: next_ebml_element refuses it, while mkv_element_payload returns the part at
 * hand. No state is kept between calls.
 */
#include "keyframes/ebml.hpp"

#include <bit>

namespace corvanta::media {

std::optional<EbmlHeader> read_ebml_vint(Bytes buffer, std::size_t pos) {
  if (pos >= buffer.size()) return std::nullopt;
  const std::uint8_t first = buffer[pos];
  // The leading zero bits give the ID length, so a first byte below 0x10 would mean more than the
  // 4 bytes that fit in `id`.
  if (first < 0x10) return std::nullopt;
  const std::size_t id_length = static_cast<std::size_t>(std::countl_zero(first)) + 1;  // 1..4
  if (buffer.size() - pos < id_length + 1) return std::nullopt;
  std::uint32_t id = 0;
  for (std::size_t i = 0; i < id_length; ++i) id = (id << 8) | buffer[pos + i];

  const std::size_t size_pos = pos + id_length;
  const std::uint8_t size_first = buffer[size_pos];
  if (size_first == 0) return std::nullopt;
  const std::size_t size_length = static_cast<std::size_t>(std::countl_zero(size_first)) + 1;  // 1..8
  if (buffer.size() - size_pos < size_length) return std::nullopt;
  // Length 8 leaves no value bits in the first byte.
  std::uint64_t value = size_length == 8 ? 0 : (size_first & (0xFFu >> size_length));
  for (std::size_t i = 1; i < size_length; ++i) value = (value << 8) | buffer[size_pos + i];
  // Each size byte carries 7 value bits: a lone 0x82 gives 2, while a lone 0xFF gives 127, the
  // all-ones value for length 1, and leaves the size unset.
  const std::uint64_t all_ones = (std::uint64_t{1} << (7 * size_length)) - 1;

  EbmlHeader header;
  header.id = id;
  if (value != all_ones) header.size = value;
  header.header_length = id_length + size_length;
  return header;
}

std::optional<EbmlElement> next_ebml_element(Bytes buffer, std::size_t pos) {
  auto header = read_ebml_vint(buffer, pos);
  if (!header || !header->size) return std::nullopt;
  const std::size_t payload_offset = pos + header->header_length;
  // The header was read whole, so payload_offset is at most buffer.size() and the subtraction
  // can't wrap.
  if (*header->size > buffer.size() - payload_offset) return std::nullopt;
  return EbmlElement{header->id, payload_offset, static_cast<std::size_t>(*header->size)};
}

std::optional<std::uint64_t> read_be_uint(Bytes bytes) {
  if (bytes.size() > 8) return std::nullopt;
  std::uint64_t value = 0;
  for (auto b : bytes) value = (value << 8) | b;
  return value;
}

std::optional<Bytes> mkv_element_payload(Bytes bytes, std::uint32_t id) {
  auto header = read_ebml_vint(bytes, 0);
  if (!header || header->id != id) return std::nullopt;
  const std::size_t available = bytes.size() - header->header_length;
  std::size_t size = available;
  if (header->size && *header->size < available) size = static_cast<std::size_t>(*header->size);
  return bytes.subspan(header->header_length, size);
}

}  // namespace corvanta::media
