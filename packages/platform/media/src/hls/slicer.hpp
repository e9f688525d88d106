#pragma once
// Cuts ffmpeg's fragmented MP4 into the planned HLS segments. ffmpeg writes
// "ftyp" and "moov" (kept as the init segment), then one "moof" + "mdat"
// pair a fragment, each starting at a video key frame. Every fragment goes
// into the planned segment its decode time falls in; a segment is closed when
// the stream reaches the next planned start; planned segments that got no
// fragment get a 32-byte filler; every fragment is renumbered from the
// session's sequence so a player always sees rising numbers.
//
// The slicer itself does no I/O and never sleeps: its driver (the worker's
// task on ffmpeg's standard output) feeds it chunks and acts on what run()
// answers, so the same code runs under tests and the fuzzer:
//
//   for (;;) switch (slicer.run()) {
//     NeedData:    read up to kSlicerReadBuffer bytes; feed() them, or
//                  end_of_input() at the end of the stream, input_failed()
//                  on a read error
//     WaitForRoom: sleep kSlicerRoomPollMs (too far ahead of the player, or
//                  the HLS budget spent and the turn someone else's)
//     Ended:       leave the loop
//   }
//   Superseded, Done: kill and reap ffmpeg; Done is a clean end (ended_ok)
//   Failed:           kill and reap ffmpeg, then flush()
//   StreamEnded:      flush(), wait up to 30 s for ffmpeg (then kill it);
//                     exit code 0 is a clean end: fill_tail_after_clean_exit()
//   then mark the worker ended and signal progress.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fmp4/box_stream.hpp"
#include "fmp4/fragment.hpp"
#include "hls/fragment_store.hpp"
#include "keyframes/segment_plan.hpp"

namespace corvanta::media {

// What the slicer reads and changes of its session and worker.
class SlicerHost {
 public:
  virtual ~SlicerHost() = default;
  virtual std::uint64_t generation() const = 0;  // the session's seek generation
  virtual bool stopped() const = 0;
  virtual std::int64_t requested() const = 0;  // newest segment a request asked for
  virtual std::uint64_t window() const = 0;    // how far the slicer may run ahead
  virtual std::uint64_t keep_behind() const = 0;
  virtual double start_time() const = 0;  // stream start time in seconds, 0 when none
  // The session's next mfhd sequence number (raised atomically).
  virtual std::uint32_t next_fragment_sequence() = 0;
  // Segment `index` was handed to the store (the worker's last_segment).
  virtual void segment_emitted(std::int64_t index) = 0;
  // Wakes everyone waiting on the session.
  virtual void signal_progress() = 0;
  // Whose session it is, for the budget's turn (hls/store_budget).
  virtual std::string client() const { return {}; }
  virtual bool credentials() const { return false; }
};

// Slicer constants.
inline constexpr std::uint64_t kSlicerReadBuffer = 262144;          // bytes a read from ffmpeg
inline constexpr std::uint64_t kSlicerMaxSegmentBytes = 0x6000000;  // 96 MiB
inline constexpr int kSlicerRoomPollMs = 200;

// The planned segment a fragment decoding at `t` seconds belongs to
// (0.15 s early still counts).
std::uint64_t segment_index_for_fragment(const SegmentPlan& plan, double t);
// The planned segment that holds `s` seconds (1 ms of rounding allowed).
std::uint64_t segment_index_for_start(const SegmentPlan& plan, double s);

class Fmp4Slicer {
 public:
  enum class Step {
    NeedData,     // feed() the next chunk, or end_of_input() at the end
    WaitForRoom,  // too far ahead of the player, or no room in the budget: wait
                  // kSlicerRoomPollMs, then run() again
    Ended,        // the read loop is over; see end()
  };
  enum class EndKind {
    Superseded,  // generation outdated or session stopped: kill ffmpeg
    Done,        // the plan's last segment was closed: kill ffmpeg, a clean end
    StreamEnded, // ffmpeg's output ended: flush, then wait for its exit
    Failed,      // malformed or oversized input: kill ffmpeg, flush
  };
  struct End {
    EndKind kind = EndKind::StreamEnded;
    std::string error;  // set for Failed
  };

  Fmp4Slicer(SlicerHost& host, std::shared_ptr<const SegmentPlan> plan, FragmentStore& store,
             std::uint64_t start_index, std::uint64_t generation);

  void feed(std::string_view chunk) { reader_.feed(chunk); }
  void end_of_input() { reader_.end_of_input(); }
  // Reading ffmpeg's output failed: the loop ends as for malformed input.
  void input_failed(std::string_view error) { stop_loop(EndKind::Failed, error); }
  Step run();
  // Why the loop ended (valid once run() answered Ended).
  const End& end() const { return end_; }

  // After the loop: a held pre-roll fragment opens the start segment when
  // nothing else did, and the open segment is emitted.
  void flush();
  // After ffmpeg exited with code 0: fillers for the last one or two planned
  // segments it did not reach.
  void fill_tail_after_clean_exit();

  bool done() const { return done_; }
  std::optional<std::int64_t> last_emitted() const { return last_emitted_; }

 private:
  struct Placing {
    std::string fragment;
    std::optional<double> end_time;
  };
  enum class Room { Go, Wait, Stop };

  bool current() const;
  Step cut();
  void handle_box(StreamBox box);
  // Steps up to the room wait of a move to a later segment; the rest is
  // finish_placing().
  void place(std::string moof, std::string mdat);
  // The fragment's key frame time and the planned segment it joins.
  double fragment_time(const std::optional<FragmentTiming>& timing) const;
  std::int64_t target_for(double t) const;
  // Closes the open segment for a later one: emitted, fillers between, and
  // the room wait for `target`.
  void move_to(std::int64_t target);
  // A moof that opens a later segment closes the open one before its mdat
  // is read, so the wait for room holds no fragment.
  void close_before_mdat(std::string_view moof);
  // What the slicer holds of ffmpeg's output, for the budget.
  std::uint64_t working_bytes() const;
  void finish_placing();
  // A fragment gets its sequence number when it joins a segment, so numbers
  // rise in playback order, fillers included.
  std::string numbered(std::string fragment);
  Room room_for(std::int64_t index) const;
  void emit(std::int64_t index, std::string bytes);
  void fill_fillers(std::int64_t from, std::int64_t to);
  void stop_loop(EndKind kind, std::string_view error = {});
  std::int64_t last_index() const { return static_cast<std::int64_t>(plan_->segments.size()) - 1; }

  SlicerHost& host_;
  std::shared_ptr<const SegmentPlan> plan_;
  FragmentStore& store_;
  BoxStreamReader reader_;
  SegmentCutter cutter_;

  std::optional<std::int64_t> open_;
  std::optional<std::int64_t> last_emitted_;
  std::string init_buf_;
  std::string current_data_;
  std::optional<std::string> pending_moof_;
  std::optional<std::string> held_;
  std::int64_t start_index_ = 0;
  std::uint64_t generation_ = 0;
  double start_sec_ = 0;
  double frag_time_ = 0;
  std::uint32_t track_id_ = 1;
  std::uint32_t timescale_ = 1000;
  bool init_published_ = false;
  bool placed_any_ = false;
  bool done_ = false;

  // A fragment waiting for room before it joins its segment, and the segment
  // the wait is for.
  std::optional<Placing> placing_;
  std::optional<std::int64_t> room_wait_;
  std::optional<End> ended_;
  End end_;
};

}  // namespace corvanta::media
