/*
 * Runs a state machine that turns fed byte ranges into keyframe times. The constructor requests
 * the head, and each feed() consumes the pending request, then either stores the next one or ends
 * the walk with or without a result. after_head() picks the container: the Matroska path moves
 * through its stages in mkv_advance() and ends in mkv_finish(), while the MP4 path alternates
 * between mp4_advance() and mp4_box() until it meets "moov". The head bytes are kept in head_, so
 * MP4 boxes lying inside them need no further read.
 */
#include "keyframes/keyframe_walk.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace corvanta::media {

namespace {

constexpr std::uint8_t kEbmlMagic[4] = {0x1A, 0x45, 0xDF, 0xA3};
constexpr std::uint64_t kInfoReadBytes = 16u << 10;
constexpr std::uint64_t kTracksReadBytes = 64u << 10;
constexpr std::uint64_t kSeekHeadReadBytes = 16u << 10;
constexpr std::size_t kMostSeekHeadsFollowed = 4;
constexpr std::uint64_t kCuesHeaderBytes = 16;
constexpr std::uint64_t kBoxHeaderBytes = 16;

// a + b, none on overflow.
std::optional<std::uint64_t> checked_add(std::uint64_t a, std::uint64_t b) {
  if (b > std::numeric_limits<std::uint64_t>::max() - a) return std::nullopt;
  return a + b;
}

// The inclusive last offset of `length` bytes from `first`, none on overflow.
std::optional<std::uint64_t> last_of(std::uint64_t first, std::uint64_t length) {
  // `length` must be at least 1: with both arguments 0, the subtraction below would wrap to the
  // largest offset.
  auto end = checked_add(first, length);
  if (!end) return std::nullopt;
  return *end - 1;
}

}  // namespace

std::optional<RangeSpan> keyframe_range_span(std::uint64_t first, std::uint64_t last,
                                             std::optional<std::uint64_t> size) {
  // Testing the difference before adding 1 keeps the length from wrapping to 0 on a full 64-bit
  // range. Exactly 16 MiB still passes.
  if (last < first || last - first >= kKeyframeRangeMax) return std::nullopt;
  std::uint64_t length = last - first + 1;
  if (size && *size > 0) {
    if (first >= *size) return RangeSpan{first, 0};
    // For first 100, last 299 and size 250, the length of 200 is cut to 150.
    length = std::min(length, *size - first);
  }
  if (first > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::nullopt;
  return RangeSpan{first, length};
}

KeyframeWalk::KeyframeWalk(std::optional<std::uint64_t> file_size, StopCheck stop)
    : stop_(std::move(stop)) {
  if (file_size && *file_size > 0) size_ = file_size;
  ask(0, kKeyframeHeadBytes - 1, std::chrono::milliseconds(0));
}

void KeyframeWalk::ask(std::uint64_t first, std::uint64_t last, std::chrono::milliseconds limit,
                       bool same_deadline) {
  request_ = RangeRequest{first, last, limit, same_deadline};
}

void KeyframeWalk::fail() {
  stage_ = Stage::done;
  request_.reset();
  result_.reset();
}

void KeyframeWalk::feed(std::optional<std::vector<std::uint8_t>> bytes) {
  if (!request_) return;
  // Cleared before the switch because an empty request_ is what done() reports: a branch that asks
  // for nothing more thereby ends the walk.
  request_.reset();
  switch (stage_) {
    case Stage::head:
      if (!bytes) return fail();
      head_ = std::move(*bytes);
      return after_head();

    case Stage::mkv_info:
      // Info, Tracks and further SeekHeads are optional reads: a failed one, or bytes that start
      // with another element, changes nothing in mkv_ and the walk goes on.
      if (bytes) {
        if (auto payload = mkv_element_payload(*bytes, mkv_id::kInfo))
          merge_mkv_info(mkv_, parse_mkv_info(*payload));
      }
      // Moving the stage on before mkv_advance() means Info is requested at most once, whatever
      // the read gave.
      stage_ = Stage::mkv_tracks;
      return mkv_advance();

    case Stage::mkv_tracks:
      if (bytes) {
        if (auto payload = mkv_element_payload(*bytes, mkv_id::kTracks))
          mkv_.video_track = first_video_track_number(*payload);
      }
      stage_ = Stage::mkv_seek_heads;
      return mkv_advance();

    case Stage::mkv_seek_heads:
      if (bytes) {
        if (auto payload = mkv_element_payload(*bytes, mkv_id::kSeekHead))
          parse_mkv_seek_head(*payload, mkv_);
      }
      // The stage stays the same here, since mkv_advance() may have another SeekHead to follow;
      // seek_heads_done_ keeps it from asking for the same entry twice.
      return mkv_advance();

    case Stage::mkv_cues_header: {
      if (!bytes) return mkv_finish(std::nullopt);
      auto header = read_ebml_vint(*bytes, 0);
      if (!header || header->id != mkv_id::kCues || !header->size || *header->size == 0)
        return mkv_finish(std::nullopt);
      // A Cues element over the cap is read only up to it, and the parser stops at the first child
      // that is cut. With cues_at_ 1000, a 7-byte header and size 5000, the body request is 1007
      // to 6006.
      const std::uint64_t length = std::min<std::uint64_t>(*header->size, kMostCuesBytes);
      auto first = checked_add(cues_at_, header->header_length);
      auto last = first ? last_of(*first, length) : std::nullopt;
      if (!last) return mkv_finish(std::nullopt);
      stage_ = Stage::mkv_cues_body;
      return ask(*first, *last, kMkvCuesReadLimit, true);
    }

    case Stage::mkv_cues_body:
      if (!bytes) return mkv_finish(std::nullopt);
      // An empty list is passed on as none, so that mkv_finish() fails when there is no duration
      // either, instead of reporting an empty index.
      if (auto cues = read_mkv_cue_point(*bytes, stop_); !cues.empty()) return mkv_finish(std::move(cues));
      return mkv_finish(std::nullopt);

    case Stage::mkv_tail:
      if (!bytes) return mkv_finish(std::nullopt);
      return mkv_finish(scan_for_mkv_cues(*bytes, stop_));

    case Stage::mp4_box_header: {
      if (!bytes) return fail();
      // The fed bytes begin at box_pos_, hence offset 0 here, while mp4_box() works out file
      // offsets from box_pos_.
      auto header = read_mp4_box_header(*bytes, 0);
      if (!header) return fail();
      return mp4_box(*header);
    }

    case Stage::mp4_moov: {
      if (!bytes) return fail();
      auto found = read_mp4_sync_samples(*bytes);
      if (!found) return fail();
      stage_ = Stage::done;
      result_ = KeyframeIndex{std::move(found->keyframes), found->movie_duration};
      return;
    }

    case Stage::done: return;
  }
}

void KeyframeWalk::after_head() {
  const Bytes head(head_);
  if (head.size() >= 4 && std::equal(kEbmlMagic, kEbmlMagic + 4, head.begin())) {
    mkv_ = read_mkv_cues(head);
    // Without a Segment there is no base offset to resolve SeekHead positions against.
    if (!mkv_.segment_found) return fail();
    stage_ = Stage::mkv_info;
    return mkv_advance();
  }
  if (is_mp4_top_level_box(head)) {
    stage_ = Stage::mp4_box_header;
    return mp4_advance();
  }
  fail();
}

// The stage tests are written to fall through: a stage with nothing to request hands over to the
// next within the same call, and one that needs bytes returns after ask(). SeekHead positions are
// relative to the Segment data, so `base` is added to each.
void KeyframeWalk::mkv_advance() {
  const std::uint64_t base = mkv_.segment_data_offset;
  if (stage_ == Stage::mkv_info) {
    if ((!mkv_.timecode_scale || !mkv_.duration) && mkv_.info_position) {
      if (auto p = checked_add(base, *mkv_.info_position)) {
        if (auto last = last_of(*p, kInfoReadBytes)) return ask(*p, *last, kMkvSideReadLimit);
      }
    }
    stage_ = Stage::mkv_tracks;
  }
  if (stage_ == Stage::mkv_tracks) {
    if (!mkv_.video_track && mkv_.tracks_position) {
      if (auto p = checked_add(base, *mkv_.tracks_position)) {
        if (auto last = last_of(*p, kTracksReadBytes)) return ask(*p, *last, kMkvSideReadLimit);
      }
    }
    stage_ = Stage::mkv_seek_heads;
  }
  if (stage_ == Stage::mkv_seek_heads) {
    // A SeekHead read here may name the Cues, or yet another SeekHead.
    while (!mkv_.cues_position && !mkv_.cues && seek_heads_done_ < kMostSeekHeadsFollowed &&
           seek_heads_done_ < mkv_.further_seek_heads.size()) {
      // The counter advances before the request, so a position whose sum overflows is skipped and
      // still uses up one of the followed entries. The loop rereads the list size each time
      // because a fed SeekHead can append to it.
      const std::uint64_t position = mkv_.further_seek_heads[seek_heads_done_++];
      auto p = checked_add(base, position);
      auto last = p ? last_of(*p, kSeekHeadReadBytes) : std::nullopt;
      if (last) return ask(*p, *last, kMkvSideReadLimit);
    }
  }
  if (mkv_.cues) return mkv_finish(mkv_.cues);
  if (mkv_.cues_position) {
    auto p = checked_add(base, *mkv_.cues_position);
    auto last = p ? last_of(*p, kCuesHeaderBytes) : std::nullopt;
    if (!last) return mkv_finish(std::nullopt);
    cues_at_ = *p;
    stage_ = Stage::mkv_cues_header;
    return ask(*p, *last, kMkvCuesReadLimit);
  }
  // The tail is tried only when no Cues position is known. A file no longer than the head request
  // has nothing beyond it, and an unknown size gives no tail to locate. For 5 MiB, the range is
  // 4194304 to 5242879.
  if (size_ && *size_ > kKeyframeHeadBytes) {
    const std::uint64_t first = *size_ > kMkvTailWindow ? *size_ - kMkvTailWindow : 0;
    stage_ = Stage::mkv_tail;
    return ask(first, *size_ - 1, kMkvCuesReadLimit);
  }
  mkv_finish(std::nullopt);
}

void KeyframeWalk::mkv_finish(const std::optional<std::vector<CuePoint>>& cues) {
  stage_ = Stage::done;
  request_.reset();
  // The scale is nanoseconds per tick, with the Matroska default of 1e6 when absent: a cue at tick
  // 5000 then lands at 5 seconds.
  const double scale = mkv_.timecode_scale ? static_cast<double>(*mkv_.timecode_scale) : 1e6;
  std::optional<double> duration;
  if (mkv_.duration && std::isfinite(*mkv_.duration) && *mkv_.duration > 0) {
    // Checked again after scaling, as a scale of 0 gives 0 seconds and a huge duration can
    // overflow to infinity.
    const double seconds = *mkv_.duration * scale / 1e9;
    if (std::isfinite(seconds) && seconds > 0) duration = seconds;
  }
  if (!cues) {
    if (!duration) return fail();
    result_ = KeyframeIndex{{}, duration};
    return;
  }
  KeyframeIndex index;
  index.container_duration = duration;
  index.keyframes.reserve(cues->size());
  for (const auto& cue : *cues) {
    // A cue is dropped only when it names tracks and the known video track isn't among them. With
    // no known video track, or no tracks on the cue, it is kept.
    if (mkv_.video_track && !cue.tracks.empty() &&
        std::find(cue.tracks.begin(), cue.tracks.end(), *mkv_.video_track) == cue.tracks.end())
      continue;
    index.keyframes.push_back(static_cast<double>(cue.time) * scale / 1e9);
  }
  result_ = std::move(index);
}

void KeyframeWalk::mp4_advance() {
  // This cap also bounds the recursion between mp4_advance() and mp4_box(), which goes one level
  // deeper for each box header found in the head.
  if (boxes_ >= kMostTopLevelBoxes) return fail();
  const Bytes head(head_);
  if (box_pos_ <= head.size() && head.size() - box_pos_ >= kBoxHeaderBytes) {
    auto header = read_mp4_box_header(head, static_cast<std::size_t>(box_pos_));
    if (!header) return fail();
    return mp4_box(*header);
  }
  auto last = last_of(box_pos_, kBoxHeaderBytes);
  if (!last) return fail();
  ask(box_pos_, *last, std::chrono::milliseconds(0));
}

void KeyframeWalk::mp4_box(const Mp4BoxHeader& header) {
  if (header.type_name() == "moov") {
    const std::uint64_t payload = header.size - header.header_length;
    if (payload == 0 || payload > kMostMoovBytes) return fail();
    const Bytes head(head_);
    // A "moov" lying wholly in the head is parsed at once; otherwise its payload is requested
    // alone. At offset 1000000 with size 50008 and an 8-byte header, that is 1000008 to 1050007.
    if (box_pos_ <= head.size() && head.size() - box_pos_ >= header.size) {
      auto found = read_mp4_sync_samples(
          head.subspan(static_cast<std::size_t>(box_pos_ + header.header_length),
                       static_cast<std::size_t>(payload)));
      if (!found) return fail();
      stage_ = Stage::done;
      result_ = KeyframeIndex{std::move(found->keyframes), found->movie_duration};
      return;
    }
    auto first = checked_add(box_pos_, header.header_length);
    auto last = first ? last_of(*first, payload) : std::nullopt;
    if (!last) return fail();
    stage_ = Stage::mp4_moov;
    return ask(*first, *last, std::chrono::milliseconds(0));
  }
  auto next = checked_add(box_pos_, header.size);
  if (!next) return fail();
  box_pos_ = *next;
  ++boxes_;
  stage_ = Stage::mp4_box_header;
  mp4_advance();
}

std::optional<KeyframeIndex> run_keyframe_walk(
    std::optional<std::uint64_t> file_size,
    const std::function<std::optional<std::vector<std::uint8_t>>(const RangeRequest&)>& read) {
  // A failed read is fed as none rather than ending the loop, because the walk can often continue
  // without it.
  KeyframeWalk walk(file_size);
  while (auto request = walk.next_request()) walk.feed(read(*request));
  return walk.result();
}

std::optional<std::vector<std::uint8_t>> read_memory_range(Bytes file, std::uint64_t first,
                                                           std::uint64_t last) {
  auto span = keyframe_range_span(first, last, file.size());
  if (!span) return std::nullopt;
  // An empty file counts as unknown size in keyframe_range_span(), which then doesn't clip the
  // length, so this test is what yields the empty result.
  if (span->offset >= file.size()) return std::vector<std::uint8_t>{};
  const std::size_t length =
      static_cast<std::size_t>(std::min<std::uint64_t>(span->length, file.size() - span->offset));
  auto begin = file.begin() + static_cast<std::ptrdiff_t>(span->offset);
  return std::vector<std::uint8_t>(begin, begin + static_cast<std::ptrdiff_t>(length));
}

}  // namespace corvanta::media
