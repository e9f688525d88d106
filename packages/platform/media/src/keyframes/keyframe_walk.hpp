#pragma once
// Finding a file's keyframe times from a few bounded byte ranges, without
// doing any I/O itself: the walk names the next range it needs, the caller
// reads it (under the walk's time limit for it) and hands the bytes back.
// Matroska/WebM: the head, then Info, Tracks, further SeekHeads and the
// Cues as the SeekHead points to them, else the file's last MiB. MP4/MOV:
// top-level box headers up to "moov", then "moov" itself.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "keyframes/mkv.hpp"
#include "keyframes/mp4.hpp"

namespace corvanta::media {

struct KeyframeIndex {
  std::vector<double> keyframes;  // seconds, in the order found (unsorted, may repeat)
  std::optional<double> container_duration;
};

inline constexpr std::uint64_t kKeyframeHeadBytes = 128u << 10;
inline constexpr std::uint64_t kKeyframeRangeMax = 16u << 20;
inline constexpr std::uint64_t kMkvTailWindow = 1u << 20;
inline constexpr std::uint64_t kMostMoovBytes = 16u << 20;
inline constexpr int kMostTopLevelBoxes = 64;
inline constexpr std::chrono::milliseconds kMkvSideReadLimit{400};
inline constexpr std::chrono::milliseconds kMkvCuesReadLimit{900};

struct RangeRequest {
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
  // 0: bounded only by the limit of the whole walk.
  std::chrono::milliseconds limit{0};
  // The previous request's deadline goes on (one limit over two reads).
  bool same_deadline = false;
};

// What reading [first, last] means for a file of `size` bytes (none or 0:
// unknown): none when the range is refused (last before first, more than
// 16 MiB, an offset beyond signed 64 bits); a length of 0 at or past the end.
struct RangeSpan {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};
std::optional<RangeSpan> keyframe_range_span(std::uint64_t first, std::uint64_t last,
                                             std::optional<std::uint64_t> size);

class KeyframeWalk {
 public:
  // `file_size` counts only when greater than 0. `stop`, asked while the
  // walk parses what it was fed, ends a parse nobody waits for any more.
  explicit KeyframeWalk(std::optional<std::uint64_t> file_size, StopCheck stop = {});

  // The range the walk waits for; none once it has its answer.
  std::optional<RangeRequest> next_request() const { return request_; }
  // The bytes of the pending request; none when the read failed or was late.
  void feed(std::optional<std::vector<std::uint8_t>> bytes);

  bool done() const { return !request_; }
  // Once done: the index, or none when the file gave no usable structure.
  const std::optional<KeyframeIndex>& result() const { return result_; }

 private:
  enum class Stage {
    head, mkv_info, mkv_tracks, mkv_seek_heads, mkv_cues_header, mkv_cues_body, mkv_tail,
    mp4_box_header, mp4_moov, done
  };
  void after_head();
  void mkv_advance();
  void mkv_finish(const std::optional<std::vector<CuePoint>>& cues);
  void mp4_advance();
  void mp4_box(const Mp4BoxHeader& header);
  void ask(std::uint64_t first, std::uint64_t last, std::chrono::milliseconds limit,
           bool same_deadline = false);
  void fail();

  std::optional<std::uint64_t> size_;
  StopCheck stop_;
  Stage stage_ = Stage::head;
  std::optional<RangeRequest> request_;
  std::optional<KeyframeIndex> result_;
  std::vector<std::uint8_t> head_;
  // Matroska
  MkvHeadInfo mkv_;
  std::size_t seek_heads_done_ = 0;
  std::uint64_t cues_at_ = 0;
  // MP4
  std::uint64_t box_pos_ = 0;
  int boxes_ = 0;
};

// Runs the walk to its end over a reader of inclusive ranges (none: failed).
std::optional<KeyframeIndex> run_keyframe_walk(
    std::optional<std::uint64_t> file_size,
    const std::function<std::optional<std::vector<std::uint8_t>>(const RangeRequest&)>& read);

// The bytes of [first, last] of an in-memory file, by the rules above.
std::optional<std::vector<std::uint8_t>> read_memory_range(Bytes file, std::uint64_t first,
                                                           std::uint64_t last);

}  // namespace corvanta::media
