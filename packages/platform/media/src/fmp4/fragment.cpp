/*
 * Pulls track and timing facts out of moov and moof boxes, and writes the sequence number of a
 * fragment. parse_fragment_timing hands a traf to read_traf, which adds up the durations of its
 * truns. Fields are found at offsets that depend on the version and flag bits in a box's first
 * four content bytes. Short or missing fields lead to defaults or to no result, and sums stop at
 * the 64-bit maximum instead of wrapping.
 */
#include "fmp4/fragment.hpp"

#include <algorithm>
#include <limits>

#include "fmp4/boxes.hpp"

namespace corvanta::media {
namespace {

// Bounds the loop in trun_duration, whose count comes from the stream; samples past it add nothing
// to the duration.
constexpr std::uint64_t kMostSamplesRead = 100000;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Tested by subtraction, because a + b would already have wrapped.
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a)
    return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

// tkhd track id and mdhd timescale: at 12 in version 0, at 20 in version 1.
std::optional<std::uint32_t> versioned_field(std::string_view content) {
  if (content.empty()) return std::nullopt;
  const unsigned version = static_cast<unsigned char>(content[0]);
  // Version 1 stores the two times ahead of the field in 8 bytes each instead of 4: 4 + 2 * 4 =
  // 12, 4 + 2 * 8 = 20.
  std::size_t at = 0;
  if (version == 0)
    at = 12;
  else if (version == 1)
    at = 20;
  else
    return std::nullopt;
  if (content.size() < at + 4) return std::nullopt;
  return read_be32(content, at);
}

// The top byte, masked off, is the version. Needs at least 4 bytes; the callers check for 8.
std::uint32_t flags_of(std::string_view content) { return read_be32(content, 0) & 0xFFFFFF; }

struct TrafTiming {
  std::optional<std::uint32_t> track_id;
  std::optional<std::uint64_t> decode_time;
  std::uint64_t duration = 0;
  std::optional<std::int64_t> first_composition_offset;
};

// Where a trun's sample entries start, and the size of one entry.
struct TrunLayout {
  std::size_t entries_at = 8;
  std::size_t entry_size = 0;
};

TrunLayout trun_layout(std::uint32_t flags) {
  TrunLayout l;
  // Each optional field present moves the entries or widens them by 4 bytes: flags 0x000301 give
  // entries_at 12 and entry_size 8.
  if (flags & 0x000001) l.entries_at += 4;
  if (flags & 0x000004) l.entries_at += 4;
  for (std::uint32_t bit : {0x000100u, 0x000200u, 0x000400u, 0x000800u})
    if (flags & bit) l.entry_size += 4;
  return l;
}

// The composition offset of a trun's first sample (signed in version 1), 0
// when it carries no offsets; none when the trun has no samples.
std::optional<std::int64_t> first_sample_offset(std::string_view c) {
  if (c.size() < 8 || read_be32(c, 4) == 0) return std::nullopt;
  const std::uint32_t flags = flags_of(c);
  if (!(flags & 0x000800)) return 0;
  // The offset is the last field of a sample's entry.
  const TrunLayout l = trun_layout(flags);
  // With flags 0x000901 the entries start at 12 and take 8 bytes, so the offset is read at 12 + 8
  // - 4 = 16.
  const std::size_t at = l.entries_at + l.entry_size - 4;
  if (c.size() < at + 4) return 0;
  const std::uint32_t raw = read_be32(c, at);
  if (static_cast<unsigned char>(c[0]) == 1) return static_cast<std::int32_t>(raw);
  return static_cast<std::int64_t>(raw);
}

std::uint64_t trun_duration(std::string_view c, std::uint64_t default_duration) {
  if (c.size() < 8) return 0;
  const std::uint32_t flags = flags_of(c);
  const std::uint64_t count = read_be32(c, 4);
  if (count == 0) return 0;
  const TrunLayout l = trun_layout(flags);
  const std::size_t at = l.entries_at;
  const std::size_t entry = l.entry_size;
  std::uint64_t whole = count;
  // The count may promise more entries than the box holds: 40 bytes with 8-byte entries from 12 on
  // hold 3, whatever it says. Without per-sample fields there is nothing to measure, so the count
  // stands.
  if (entry > 0) whole = at <= c.size() ? (c.size() - at) / entry : 0;
  const std::uint64_t n = std::min({count, kMostSamplesRead, whole});
  if (!(flags & 0x000100)) return saturating_mul(n, default_duration);
  std::uint64_t sum = 0;
  // The duration, when present, is the first field of an entry, and n is at most `whole`, so each
  // read stays inside `c`.
  for (std::uint64_t i = 0; i < n; ++i) sum = saturating_add(sum, read_be32(c, at + i * entry));
  return sum;
}

// `traf` is the box's content.
TrafTiming read_traf(std::string_view traf) {
  TrafTiming t;
  std::uint64_t default_duration = 0;
  const auto children = walk_boxes(traf);
  // The truns wait for a second pass, because they need the default duration wherever the tfhd
  // stands among the children.
  for (const auto& e : children) {
    const auto c = content_of(traf, e);
    if (e.type == fourcc("tfhd") && c.size() >= 8) {
      t.track_id = read_be32(c, 4);
      const std::uint32_t flags = flags_of(c);
      if (flags & 0x000008) {
        // An 8-byte and a 4-byte optional field may come before the default duration; with both
        // present it is at 8 + 8 + 4 = 20.
        const std::size_t at = 8 + ((flags & 0x000001) ? 8 : 0) + ((flags & 0x000002) ? 4 : 0);
        if (c.size() >= at + 4) default_duration = read_be32(c, at);
      }
    } else if (e.type == fourcc("tfdt")) {
      const bool v1 = !c.empty() && static_cast<unsigned char>(c[0]) == 1;
      if (v1 && c.size() >= 12)
        t.decode_time = read_be64(c, 4);
      else if (!v1 && c.size() >= 8)
        t.decode_time = read_be32(c, 4);
    }
  }
  // parse_fragment_timing drops a traf without a decode time, so its samples need no adding up.
  if (!t.decode_time) return t;
  for (const auto& e : children) {
    if (e.type != fourcc("trun")) continue;
    const auto c = content_of(traf, e);
    t.duration = saturating_add(t.duration, trun_duration(c, default_duration));
    if (!t.first_composition_offset) t.first_composition_offset = first_sample_offset(c);
  }
  return t;
}

}  // namespace

std::optional<InitInfo> parse_init_segment(std::string_view moov) {
  for (const auto& trak : walk_children(moov)) {
    if (trak.type != fourcc("trak")) continue;
    const auto trak_content = content_of(moov, trak);
    // Gathered over the whole trak before `video` is judged, so the order of its children does not
    // matter.
    std::optional<std::uint32_t> track_id, timescale;
    bool video = false;
    for (const auto& child : walk_boxes(trak_content)) {
      const auto c = content_of(trak_content, child);
      if (child.type == fourcc("tkhd")) {
        if (auto v = versioned_field(c)) track_id = v;
      } else if (child.type == fourcc("mdia")) {
        for (const auto& m : walk_boxes(c)) {
          const auto mc = content_of(c, m);
          if (m.type == fourcc("mdhd")) {
            if (auto v = versioned_field(mc)) timescale = v;
          } else if (m.type == fourcc("hdlr") && mc.size() >= 12 && mc.substr(8, 4) == "vide") {
            video = true;
          }
        }
      }
    }
    if (video) return InitInfo{track_id.value_or(1), timescale.value_or(16000)};
  }
  return std::nullopt;
}

std::optional<FragmentTiming> parse_fragment_timing(std::string_view moof, std::uint32_t track_id) {
  std::optional<FragmentTiming> first;
  for (const auto& e : walk_children(moof)) {
    if (e.type != fourcc("traf")) continue;
    const auto t = read_traf(content_of(moof, e));
    if (!t.decode_time) continue;
    const FragmentTiming timing{*t.decode_time, t.duration, t.first_composition_offset.value_or(0)};
    // The wanted track wins at once, even after another traf was noted; `first` is only the
    // fallback.
    if (t.track_id == track_id) return timing;
    if (!first) first = timing;
  }
  return first;
}

std::string build_empty_fragment(std::uint32_t sequence) {
  // The length is passed because the literal starts with a zero byte, where a plain C string would
  // end. The moof takes 24 bytes and the mdat 8.
  std::string out("\0\0\0\x18moof\0\0\0\x10mfhd\0\0\0\0\0\0\0\0\0\0\0\x08mdat", kEmptyFragmentSize);
  // Offset 20 is past both 8-byte headers and the mfhd's version and flags. The number is
  // big-endian: 258 becomes 00 00 01 02.
  for (int i = 0; i < 4; ++i) out[20 + i] = static_cast<char>((sequence >> (24 - 8 * i)) & 0xFF);
  return out;
}

void rewrite_mfhd_sequence(std::string& moof, std::uint32_t sequence) {
  for (const auto& e : walk_children(moof)) {
    // Version and flags plus the number need 8 bytes. Overwriting in place leaves all sizes and
    // offsets as they were.
    if (e.type != fourcc("mfhd") || e.end - e.content_start < 8) continue;
    for (int i = 0; i < 4; ++i)
      moof[e.content_start + 4 + i] = static_cast<char>((sequence >> (24 - 8 * i)) & 0xFF);
    return;
  }
}

}  // namespace corvanta::media
