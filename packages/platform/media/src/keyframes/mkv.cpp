/*
 * Parses Matroska structures from byte spans into plain values, mostly by walking children with
 * for_each_ebml_child and dispatching on their IDs. read_mkv_cues() goes through the head and
 * fills one MkvHeadInfo using the other parsers; the same parsers serve for elements fetched
 * separately later. Cue points come from cue_points(), shared by the direct Cues read and by the
 * scan that hunts for a Cues ID in arbitrary bytes. Both pay for visited elements from a
 * ScanBudget, which bounds the work on hostile nesting.
 */
#include "keyframes/mkv.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace corvanta::media {

namespace {

std::optional<double> read_be_float(Bytes bytes) {
  if (bytes.size() == 8) {
    return std::bit_cast<double>(*read_be_uint(bytes));
  }
  if (bytes.size() == 4) {
    return static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(*read_be_uint(bytes))));
  }
  return std::nullopt;
}

void set_once(std::optional<std::uint64_t>& slot, std::uint64_t value) {
  // Keeps the first value, so a later SeekHead can't redirect a position already known.
  if (!slot) slot = value;
}

// Cue points of a Cues payload, every element visited at any depth paid
// from `budget`. `walked` is set to the end of the last whole child seen:
// the payload bytes before it lie inside elements this walk went through.
std::vector<CuePoint> cue_points(Bytes payload, ScanBudget& budget, std::size_t& walked) {
  std::vector<CuePoint> out;
  walked = 0;
  for_each_ebml_child(payload, budget, [&](const EbmlElement& cue) {
    // Recorded before the ID is tested, so children of other kinds also count as walked and the
    // scan can skip them.
    walked = cue.end();
    if (cue.id != mkv_id::kCuePoint) return true;
    if (out.size() >= kMostCuePoints) return false;
    std::optional<std::uint64_t> time;
    std::vector<std::uint64_t> tracks;
    const Bytes body = ebml_payload(payload, cue);
    for_each_ebml_child(body, budget, [&](const EbmlElement& child) {
      if (child.id == mkv_id::kCueTime) {
        if (auto t = read_be_uint(ebml_payload(body, child))) time = *t;
      } else if (child.id == mkv_id::kCueTrackPositions) {
        const Bytes positions = ebml_payload(body, child);
        for_each_ebml_child(positions, budget, [&](const EbmlElement& p) {
          if (p.id != mkv_id::kCueTrack) return true;
          // `tracks` is shared by all CueTrackPositions of this cue point, so the cap holds per
          // cue point. Returning false ends only this innermost walk.
          if (tracks.size() >= kMostCueTracks) return false;
          if (auto track = read_be_uint(ebml_payload(positions, p))) tracks.push_back(*track);
          return true;
        });
      }
      return true;
    });
    // The children may come in any order, so the point is built after the whole body was walked.
    // Without a readable CueTime it is dropped.
    if (time) out.push_back(CuePoint{*time, std::move(tracks)});
    return true;
  });
  // Partial results are discarded when the budget reports a stop. A walk that ended at a cut child
  // or at the point cap keeps what it gathered.
  if (budget.stopped()) out.clear();
  return out;
}

}  // namespace

MkvInfo parse_mkv_info(Bytes payload) {
  MkvInfo info;
  for_each_ebml_child(payload, [&](const EbmlElement& child) {
    const Bytes body = ebml_payload(payload, child);
    if (child.id == mkv_id::kDuration) {
      info.duration = read_be_float(body);  // any other size clears it
    } else if (child.id == mkv_id::kTimecodeScale) {
      // Unlike Duration, an unreadable scale leaves an earlier one in place.
      if (auto scale = read_be_uint(body)) info.timecode_scale = *scale;
    }
    return true;
  });
  return info;
}

void merge_mkv_info(MkvHeadInfo& into, const MkvInfo& info) {
  if (!into.timecode_scale && info.timecode_scale) into.timecode_scale = info.timecode_scale;
  if (!into.duration && info.duration) into.duration = info.duration;
}

void parse_mkv_seek_head(Bytes payload, MkvHeadInfo& into) {
  for_each_ebml_child(payload, [&](const EbmlElement& seek) {
    if (seek.id != mkv_id::kSeek) return true;
    std::optional<std::uint64_t> id;
    std::optional<std::uint64_t> position;
    const Bytes body = ebml_payload(payload, seek);
    for_each_ebml_child(body, [&](const EbmlElement& child) {
      const Bytes value = ebml_payload(body, child);
      if (child.id == mkv_id::kSeekId) {
        auto v = read_be_uint(value);
        // The ID bytes are read with their marker bits, matching the mkv_id constants. A payload
        // of 1C 53 BB 6B with position bytes 03 E8 sets cues_position to 1000, still relative to
        // the Segment data.
        if (v && *v <= 0xFFFFFFFFu) id = v;
      } else if (child.id == mkv_id::kSeekPosition) {
        if (auto p = read_be_uint(value)) position = *p;
      }
      return true;
    });
    // An entry counts only with both halves, which may arrive in either order.
    if (!id || !position) return true;
    switch (*id) {
      case mkv_id::kSeekHead:
        if (into.further_seek_heads.size() < kMostFurtherSeekHeads)
          into.further_seek_heads.push_back(*position);
        break;
      case mkv_id::kInfo: set_once(into.info_position, *position); break;
      case mkv_id::kTracks: set_once(into.tracks_position, *position); break;
      case mkv_id::kCues: set_once(into.cues_position, *position); break;
      default: break;
    }
    return true;
  });
}

std::optional<std::uint64_t> first_video_track_number(Bytes payload) {
  std::optional<std::uint64_t> found;
  for_each_ebml_child(payload, [&](const EbmlElement& entry) {
    if (entry.id != mkv_id::kTrackEntry) return true;
    std::optional<std::uint64_t> number;
    std::optional<std::uint64_t> type;
    const Bytes body = ebml_payload(payload, entry);
    for_each_ebml_child(body, [&](const EbmlElement& child) {
      const Bytes value = ebml_payload(body, child);
      if (child.id == mkv_id::kTrackNumber) number = read_be_uint(value);
      else if (child.id == mkv_id::kTrackType) type = read_be_uint(value);
      return true;
    });
    // Type 1 is video in Matroska. The test waits until the entry is fully walked, since TrackType
    // may precede TrackNumber; an entry lacking either is passed over.
    if (type == 1u && number) {
      found = number;
      return false;
    }
    return true;
  });
  return found;
}

std::vector<CuePoint> read_mkv_cue_point(Bytes payload, StopCheck stop) {
  // One pass: each element is visited once, and takes at least two bytes.
  ScanBudget budget(payload.size() / 2 + 1, std::move(stop));
  std::size_t walked = 0;
  return cue_points(payload, budget, walked);
}

std::size_t mkv_cue_scan_visits(std::size_t window_bytes) { return 2 * window_bytes + 1024; }

std::optional<std::vector<CuePoint>> scan_for_mkv_cues(Bytes window, ScanBudget& budget) {
  static constexpr std::uint8_t kCuesId[4] = {0x1C, 0x53, 0xBB, 0x6B};
  std::size_t pos = 0;
  // `pos` never exceeds window.size(), as a match needs 4 bytes and a walked element ends inside
  // the window, so the unsigned subtraction can't wrap.
  while (window.size() - pos >= 4 && !budget.spent()) {
    const std::size_t at = pos++;
    if (std::memcmp(window.data() + at, kCuesId, 4) != 0) continue;
    if (!budget.take()) break;  // the candidate itself
    auto header = read_ebml_vint(window, at);
    // Four matching bytes may be chance data, so the size must also be plausible. A rejected
    // candidate moves the scan on by just one byte.
    if (!header || !header->size || *header->size == 0 || *header->size > kMostCuesBytes) continue;
    auto element = next_ebml_element(window, at);
    if (!element) continue;
    std::size_t walked = 0;
    auto cues = cue_points(ebml_payload(window, *element), budget, walked);
    if (!cues.empty()) return cues;
    // No candidate starts inside what this one walked: false starts nested
    // in each other's elements would make the scan walk the same bytes over
    // and over.
    pos = std::max(pos, element->payload_offset + walked);
  }
  return std::nullopt;
}

std::optional<std::vector<CuePoint>> scan_for_mkv_cues(Bytes window, StopCheck stop) {
  ScanBudget budget(mkv_cue_scan_visits(window.size()), std::move(stop));
  return scan_for_mkv_cues(window, budget);
}

MkvHeadInfo read_mkv_cues(Bytes head) {
  MkvHeadInfo info;
  auto ebml = read_ebml_vint(head, 0);
  if (!ebml || ebml->id != mkv_id::kEbml || !ebml->size) return info;
  std::uint64_t pos = ebml->header_length;
  // Compared with the bytes left rather than added first, so a huge size can't overflow `pos`.
  if (*ebml->size > head.size() - pos) return info;
  pos += *ebml->size;

  while (pos < head.size()) {
    auto header = read_ebml_vint(head, static_cast<std::size_t>(pos));
    if (!header) break;
    const std::uint64_t data = pos + header->header_length;
    if (header->id != mkv_id::kSegment) {
      // Another element before the Segment can be stepped over only if it ends inside the head.
      if (!header->size || *header->size > head.size() - data) break;
      pos = data + *header->size;
      continue;
    }
    info.segment_found = true;
    info.segment_data_offset = data;
    std::size_t end = head.size();
    if (header->size && *header->size < head.size() - data)
      end = static_cast<std::size_t>(data + *header->size);
    // The span still starts at the head's first byte, so child offsets stay file offsets; only the
    // end is cut to the Segment.
    const Bytes children = head.subspan(0, end);
    std::size_t child_pos = static_cast<std::size_t>(data);
    while (child_pos < end) {
      auto child = next_ebml_element(children, child_pos);
      // A child cut off by the head's end also stops the walk. Whatever lies beyond can then be
      // reached only through SeekHead positions or the tail scan.
      if (!child || child->id == mkv_id::kCluster) break;
      const Bytes body = ebml_payload(children, *child);
      switch (child->id) {
        case mkv_id::kSeekHead: parse_mkv_seek_head(body, info); break;
        case mkv_id::kInfo: merge_mkv_info(info, parse_mkv_info(body)); break;
        case mkv_id::kTracks:
          if (!info.video_track) info.video_track = first_video_track_number(body);
          break;
        case mkv_id::kCues:
          // Left unset when no point was found, so the caller goes on looking for Cues elsewhere.
          if (auto cues = read_mkv_cue_point(body); !cues.empty()) info.cues = std::move(cues);
          break;
        default: break;
      }
      child_pos = child->end();
    }
    break;  // the walk ends after the Segment
  }
  return info;
}

}  // namespace corvanta::media
