/*
 * Walks MP4 boxes in a byte buffer and turns the first usable video track's sync sample numbers
 * into seconds. read_mp4_sync_samples steps through the boxes of "moov", video_tables picks out a
 * track's tables, and keyframe_times joins the sync sample list with the run-length time table.
 * The walks rest on next_mp4_box, which yields a box once it is known to fit, so payloads can be
 * sliced without further checks. Boxes and tables refer to the caller's buffer, which must outlive
 * them.
 */
#include "keyframes/mp4.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace corvanta::media {

namespace {

// Reads big-endian without a bounds check: the caller must know that four bytes exist at that
// position. Widening each byte first keeps the shift by 24 out of a signed int.
std::uint32_t be32(Bytes b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) |
         (std::uint32_t{b[at + 2]} << 8) | std::uint32_t{b[at + 3]};
}

std::uint64_t be64(Bytes b, std::size_t at) {
  return (std::uint64_t{be32(b, at)} << 32) | be32(b, at + 4);
}

// Sums and products of file values stop at the 64-bit maximum instead of wrapping to a small,
// plausible time.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  // The division tests for overflow without causing it; a of 0 is excluded because it would be the
  // divisor.
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a)
    return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

// Box offsets count from the buffer the box was found in, so the same buffer must be passed here.
Bytes payload_of(Bytes buffer, const Mp4Box& box) {
  return buffer.subspan(box.payload_offset, box.payload_size);
}

std::optional<double> movie_duration(Bytes moov) {
  auto mvhd = find_mp4_box(moov, "mvhd");
  if (!mvhd || mvhd->empty()) return std::nullopt;
  std::uint64_t timescale = 0;
  std::uint64_t duration = 0;
  // Version 1 has 64-bit creation and modification times, which moves the timescale from byte 12
  // to 20 and widens the duration to eight bytes, ending at byte 31.
  if ((*mvhd)[0] == 1) {
    if (mvhd->size() <= 31) return std::nullopt;
    timescale = be32(*mvhd, 20);
    duration = be64(*mvhd, 24);
  } else {
    if (mvhd->size() <= 19) return std::nullopt;
    timescale = be32(*mvhd, 12);
    duration = be32(*mvhd, 16);
  }
  // A zero duration counts as unknown. Otherwise 90500 units at 1000 per second give 90.5 s.
  if (timescale == 0 || duration == 0) return std::nullopt;
  return static_cast<double>(duration) / static_cast<double>(timescale);
}

// A video track's sample tables, when the track has all it needs.
struct VideoTables {
  std::uint32_t timescale = 0;
  Bytes stts;
  std::optional<Bytes> stss;
};

std::optional<VideoTables> video_tables(Bytes trak) {
  auto mdia = find_mp4_box(trak, "mdia");
  if (!mdia) return std::nullopt;
  auto hdlr = find_mp4_box(*mdia, "hdlr");
  // The handler type follows four bytes of version and flags and four more, hence offset 8 and the
  // minimum of 12.
  if (!hdlr || hdlr->size() < 12 || std::memcmp(hdlr->data() + 8, "vide", 4) != 0) return std::nullopt;
  auto mdhd = find_mp4_box(*mdia, "mdhd");
  if (!mdhd || mdhd->empty()) return std::nullopt;
  VideoTables t;
  if ((*mdhd)[0] == 1) {
    if (mdhd->size() < 24) return std::nullopt;
    t.timescale = be32(*mdhd, 20);
  } else if ((*mdhd)[0] == 0) {
    if (mdhd->size() < 16) return std::nullopt;
    t.timescale = be32(*mdhd, 12);
  } else {
    return std::nullopt;
  }
  // The timescale later divides every sample time, so a track with 0 is passed over.
  if (t.timescale == 0) return std::nullopt;
  auto minf = find_mp4_box(*mdia, "minf");
  if (!minf) return std::nullopt;
  auto stbl = find_mp4_box(*minf, "stbl");
  if (!stbl) return std::nullopt;
  auto stts = find_mp4_box(*stbl, "stts");
  if (!stts) return std::nullopt;
  t.stts = *stts;
  // May be absent without failing the track; the caller must test it before calling
  // keyframe_times.
  t.stss = find_mp4_box(*stbl, "stss");
  return t;
}

std::optional<std::vector<double>> keyframe_times(const VideoTables& t) {
  const Bytes stts = t.stts;
  const Bytes stss = *t.stss;
  if (stts.size() < 8 || stss.size() < 8) return std::nullopt;
  const std::uint64_t stts_count = be32(stts, 4);
  const std::uint64_t stss_count = be32(stss, 4);
  // Both tables open with eight bytes: version and flags, then the count. Dividing the bytes left
  // by the entry size checks the count without overflow: a 24-byte time table holds at most two
  // 8-byte entries.
  if (stts_count > (stts.size() - 8) / 8 || stss_count > (stss.size() - 8) / 4) return std::nullopt;
  if (stss_count > kMostSyncSamples) return std::nullopt;

  std::vector<std::uint32_t> sync;
  sync.reserve(static_cast<std::size_t>(stss_count));
  for (std::size_t i = 0; i < stss_count; ++i) {
    const std::uint32_t s = be32(stss, 8 + 4 * i);
    // Sample numbers start at 1, so 0 names no sample.
    if (s != 0) sync.push_back(s);
  }
  // The walk below moves forward through both tables once, which works only on ascending numbers.
  dedup_sample_numbers(sync);
  if (sync.empty()) return std::nullopt;

  std::vector<double> out;
  out.reserve(sync.size());
  std::uint64_t first = 1;
  std::uint64_t time = 0;
  std::size_t next = 0;
  const double scale = t.timescale;
  // Each entry covers samples first up to but not including stop, all lasting delta. With entries
  // (100, 512) and (50, 1024) at 12800 units per second, sample 51 is at 50 * 512 = 25600, or 2 s;
  // sample 111 is at 51200 + 10 * 1024 = 61440, or 4.8 s. Sync samples beyond the last entry get
  // no time and are left out.
  for (std::size_t i = 0; i < stts_count && next < sync.size(); ++i) {
    const std::uint64_t count = be32(stts, 8 + 8 * i);
    const std::uint64_t delta = be32(stts, 12 + 8 * i);
    const std::uint64_t stop = saturating_add(first, count);
    while (next < sync.size() && sync[next] < stop) {
      if (sync[next] >= first) {
        const std::uint64_t at = saturating_add(time, saturating_mul(sync[next] - first, delta));
        out.push_back(static_cast<double>(at) / scale);
      }
      ++next;
    }
    time = saturating_add(time, saturating_mul(count, delta));
    first = stop;
  }
  return out;
}

}  // namespace

std::optional<Mp4BoxHeader> read_mp4_box_header(Bytes buffer, std::size_t pos) {
  // The first test keeps the subtraction in the second from wrapping.
  if (pos > buffer.size() || buffer.size() - pos < 8) return std::nullopt;
  Mp4BoxHeader h;
  std::memcpy(h.type, buffer.data() + pos + 4, 4);
  const std::uint32_t size32 = be32(buffer, pos);
  if (size32 == 1) {
    if (buffer.size() - pos < 16) return std::nullopt;
    h.size = be64(buffer, pos + 8);
    h.header_length = 16;
    // A size below the header length would make the payload size negative in next_mp4_box. The
    // minimum also makes every walk advance.
    if (h.size < 16) return std::nullopt;
  } else {
    if (size32 < 8) return std::nullopt;
    h.size = size32;
    h.header_length = 8;
  }
  return h;
}

std::optional<Mp4Box> next_mp4_box(Bytes buffer, std::size_t pos) {
  auto h = read_mp4_box_header(buffer, pos);
  // Compared with the bytes left rather than by adding to pos, which a huge 64-bit size could
  // wrap. Once this holds, the size also fits size_t.
  if (!h || h->size > buffer.size() - pos) return std::nullopt;
  Mp4Box box;
  std::memcpy(box.type, h->type, 4);
  box.offset = pos;
  box.payload_offset = pos + h->header_length;
  box.payload_size = static_cast<std::size_t>(h->size) - h->header_length;
  return box;
}

std::vector<Mp4Box> list_mp4_boxes(Bytes buffer, std::size_t most) {
  std::vector<Mp4Box> out;
  std::size_t pos = 0;
  while (out.size() < most) {
    auto box = next_mp4_box(buffer, pos);
    if (!box) break;
    out.push_back(*box);
    pos = box->end();
  }
  return out;
}

// Searches one level and does not descend into boxes, so callers go down a path one name at a
// time.
std::optional<Bytes> find_mp4_box(Bytes buffer, std::string_view type) {
  std::size_t pos = 0;
  while (auto box = next_mp4_box(buffer, pos)) {
    if (box->type_name() == type) return payload_of(buffer, *box);
    pos = box->end();
  }
  return std::nullopt;
}

bool is_mp4_top_level_box(Bytes head) {
  // Reads the header alone, so the head of the file is enough even when the box itself is far
  // larger.
  auto h = read_mp4_box_header(head, 0);
  if (!h) return false;
  const auto t = h->type_name();
  return t == "free" || t == "ftyp" || t == "mdat" || t == "moov" || t == "skip" || t == "wide";
}

void dedup_sample_numbers(std::vector<std::uint32_t>& numbers) {
  // std::unique removes equal neighbours only, so the sort has to come first.
  std::sort(numbers.begin(), numbers.end());
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
}

std::optional<Mp4Keyframes> read_mp4_sync_samples(Bytes moov) {
  Mp4Keyframes result;
  result.movie_duration = movie_duration(moov);
  std::size_t pos = 0;
  while (auto box = next_mp4_box(moov, pos)) {
    // Advanced before the tests below, since continue would otherwise meet the same box again.
    pos = box->end();
    if (box->type_name() != "trak") continue;
    auto tables = video_tables(payload_of(moov, *box));
    if (!tables) continue;
    if (!tables->stss) return result;  // every sample is a sync sample: nothing to cut at
    auto times = keyframe_times(*tables);
    // A video track with broken tables ends the search; later tracks are not tried in its place.
    if (!times) return std::nullopt;
    result.keyframes = std::move(*times);
    return result;
  }
  return std::nullopt;
}

}  // namespace corvanta::media
