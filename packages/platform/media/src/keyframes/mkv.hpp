#pragma once
// What the keyframe index needs of a Matroska/WebM file: the Segment's
// SeekHead, Info and Tracks, and the cue points of the Cues index. Pure
// parsers over bytes already read; every count is bounded by the bytes at
// hand and by a fixed cap.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "keyframes/ebml.hpp"
#include "keyframes/scan_budget.hpp"

namespace corvanta::media {

namespace mkv_id {
inline constexpr std::uint32_t kEbml = 0x1A45DFA3;
inline constexpr std::uint32_t kSegment = 0x18538067;
inline constexpr std::uint32_t kSeekHead = 0x114D9B74;
inline constexpr std::uint32_t kSeek = 0x4DBB;
inline constexpr std::uint32_t kSeekId = 0x53AB;
inline constexpr std::uint32_t kSeekPosition = 0x53AC;
inline constexpr std::uint32_t kInfo = 0x1549A966;
inline constexpr std::uint32_t kTimecodeScale = 0x2AD7B1;
inline constexpr std::uint32_t kDuration = 0x4489;
inline constexpr std::uint32_t kTracks = 0x1654AE6B;
inline constexpr std::uint32_t kTrackEntry = 0xAE;
inline constexpr std::uint32_t kTrackNumber = 0xD7;
inline constexpr std::uint32_t kTrackType = 0x83;
inline constexpr std::uint32_t kCues = 0x1C53BB6B;
inline constexpr std::uint32_t kCuePoint = 0xBB;
inline constexpr std::uint32_t kCueTime = 0xB3;
inline constexpr std::uint32_t kCueTrackPositions = 0xB7;
inline constexpr std::uint32_t kCueTrack = 0xF7;
inline constexpr std::uint32_t kCluster = 0x1F43B675;
}  // namespace mkv_id

// Caps on what one file may make us hold.
inline constexpr std::size_t kMostCuePoints = 1u << 18;
inline constexpr std::size_t kMostCueTracks = 64;
inline constexpr std::size_t kMostFurtherSeekHeads = 16;
inline constexpr std::size_t kMostCuesBytes = 4u << 20;

struct CuePoint {
  std::uint64_t time = 0;              // in ticks
  std::vector<std::uint64_t> tracks;   // every CueTrack of its positions
};

struct MkvInfo {
  std::optional<std::uint64_t> timecode_scale;
  std::optional<double> duration;  // in ticks
};

struct MkvHeadInfo {
  bool segment_found = false;
  std::uint64_t segment_data_offset = 0;
  std::optional<std::uint64_t> cues_position;  // relative to the segment data
  std::optional<std::uint64_t> info_position;
  std::optional<std::uint64_t> tracks_position;
  std::optional<std::uint64_t> timecode_scale;
  std::optional<double> duration;
  std::optional<std::uint64_t> video_track;
  std::vector<std::uint64_t> further_seek_heads;
  std::optional<std::vector<CuePoint>> cues;
};

// The walk over the file's first bytes: EBML header, then the Segment's
// children up to the first Cluster.
MkvHeadInfo read_mkv_cues(Bytes head);

// Info payload: Duration (4- or 8-byte float) and TimecodeScale.
MkvInfo parse_mkv_info(Bytes payload);
// Fills the values of `info` that are still missing.
void merge_mkv_info(MkvHeadInfo& into, const MkvInfo& info);

// SeekHead payload: Info, Tracks and Cues positions (first value wins) and
// the positions of further SeekHeads.
void parse_mkv_seek_head(Bytes payload, MkvHeadInfo& into);

// Tracks payload: the TrackNumber of the first video TrackEntry.
std::optional<std::uint64_t> first_video_track_number(Bytes payload);

// Cues payload: one CuePoint per CuePoint element with a CueTime; none once
// `stop` says so.
std::vector<CuePoint> read_mkv_cue_point(Bytes payload, StopCheck stop = {});

// The element visits a scan of a window of that many bytes may make: four
// times a whole pass over the window (at most one element per two bytes).
std::size_t mkv_cue_scan_visits(std::size_t window_bytes);

// The first Cues element found anywhere in the window (a whole element of
// at most 4 MiB) that yields cue points, each candidate and every element
// walked in it paid from `budget`; none when the budget ends first or its
// stop check says so. A candidate that yields none is walked past: the
// next one is looked for after the last of its children walked, so no byte
// is walked twice.
std::optional<std::vector<CuePoint>> scan_for_mkv_cues(Bytes window, ScanBudget& budget);
// The same with a budget of mkv_cue_scan_visits(window.size()).
std::optional<std::vector<CuePoint>> scan_for_mkv_cues(Bytes window, StopCheck stop = {});

}  // namespace corvanta::media
