#pragma once
// One cap on the segment data of every HLS session, the HLS part of the
// server's memory budget. It counts every byte of it alive: what the
// fragment stores keep, segments that answers still send after their store
// let them go, and what each slicer holds of ffmpeg's output while it cuts.
// Each store holds at most an equal share of the cap (and never more than
// its own 96 MiB): a store joining makes every share smaller, and the
// stores already there give back at once what they hold beyond their new
// share (segments behind the request first). A slicer without room under
// the cap makes it: the stores give back what their players took, then what
// they would ask next, never a segment a request has yet to pick up. Above
// the cap ("spent") the stores keep only segments a request has yet to pick
// up and slicers cut nothing ahead of their requests. The rules below bind
// only once what could not be given back at once (what slicers hold,
// segments waiting to be picked up or still being sent) passes half the cap:
// below that slicers read side by side. Past it, what they hold at once is
// kept to cutting_cap(), a quarter of the cap: beyond that, or with the cap
// full, only one slicer at a time reads ffmpeg's output on, and it goes past
// the cap by its own bytes only while all else stays within half the cap (so a
// segment larger than the cap is cut once the one before it is sent, and
// the whole stays within half the cap beside one segment). The turn, taken
// when free by the waiting slicer whose client read the least lately
// (credentials first, by the rule of lib/fair_share.hpp) among those it
// would let read and that could go on past the cap (the others' partial
// segments within half of it), passes on once it finished a segment, ended, or found
// nothing to read for kTurnIdle (its ffmpeg waits for input). Slicers
// waiting mid-segment hold what they read, within the quarter or half.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace corvanta::media {

class FragmentStore;
class StoreBudget;

inline constexpr std::chrono::milliseconds kTurnIdle{500};
inline constexpr std::chrono::seconds kRecentHalfLife{10};

using SharedBytes = std::shared_ptr<const std::string>;

// One slicer's standing at the budget: the bytes it holds while cutting,
// and the client whose session it cuts for.
class SegmentCutter {
 public:
  SegmentCutter(std::shared_ptr<StoreBudget> budget, std::string client, bool credentials);
  ~SegmentCutter();
  SegmentCutter(const SegmentCutter&) = delete;
  SegmentCutter& operator=(const SegmentCutter&) = delete;
  // The bytes the slicer holds now (its reader's buffer, the fragment being
  // placed, the segment being cut).
  void set_working(std::uint64_t bytes);
  // May the slicer read `bytes` more of ffmpeg's output now?
  bool may_read(std::uint64_t bytes);
  // A segment is finished: the turn, when held, goes to the next waiter.
  void segment_done();
  bool spent() const;

 private:
  friend class StoreBudget;
  const std::shared_ptr<StoreBudget> budget_;
  const std::string client_;
  const bool credentials_;
  // Guarded by the budget's lock.
  std::uint64_t working_ = 0;
  // What may still come of the read it was let do last: counted with what
  // slicers hold, so that reads let at once never pass the rules together.
  std::uint64_t granted_ = 0;
  std::chrono::steady_clock::time_point refused_at_{};
  std::uint64_t refused_order_ = 0;
};

class StoreBudget : public std::enable_shared_from_this<StoreBudget> {
 public:
  explicit StoreBudget(std::uint64_t cap_bytes) : cap_(cap_bytes) {}
  StoreBudget(const StoreBudget&) = delete;
  StoreBudget& operator=(const StoreBudget&) = delete;
  std::uint64_t cap() const { return cap_; }
  // What slicers may hold of ffmpeg's output at once outside the turn: a
  // quarter of the cap, so that the holder's segment, however large, and
  // the rest stay near the cap.
  std::uint64_t cutting_cap() const { return cap_ / 4; }
  // The cap over the stores that joined (the whole cap for the first).
  std::uint64_t share() const;
  // The segment data alive now.
  std::uint64_t held() const { return held_.load(); }
  bool spent() const { return held() > cap_; }
  // Segment bytes counted until their last holder drops them.
  SharedBytes hold(std::string bytes);

 private:
  friend class FragmentStore;
  friend class SegmentCutter;
  // A store joins once made and leaves before it is gone; the others are
  // fitted to their new share under the budget's lock (which a store never
  // takes while it holds its own).
  void join(FragmentStore* store);
  void leave(FragmentStore* store);
  void add(std::uint64_t bytes) { held_.fetch_add(bytes); }
  void remove(std::uint64_t bytes) { held_.fetch_sub(bytes); }

  void join(SegmentCutter* cutter);
  void leave(SegmentCutter* cutter);
  void set_working(SegmentCutter& cutter, std::uint64_t bytes);
  bool may_read(SegmentCutter& cutter, std::uint64_t bytes);
  // Without the turn: room under the cap, and under cutting_cap() for all
  // that slicers hold or under half the cap for all that is firm. With it:
  // room under the cap, or all but the holder's own bytes within half the
  // cap (what the others cut and as much again for segments waiting to be
  // picked up or sent, so that these never keep every slicer out).
  bool fits_locked(const SegmentCutter& cutter, std::uint64_t bytes) const;
  bool fits_with_turn_locked(const SegmentCutter& cutter, std::uint64_t bytes) const;
  // The others' partial segments leave the cutter half the cap, so that it
  // could go on past the cap with the turn once the rest is sent.
  bool may_finish_locked(const SegmentCutter& cutter) const;
  std::uint64_t cutting_locked() const;
  // All but what the stores could give back at once (what they keep but
  // the segments requests have yet to pick up).
  std::uint64_t firm_locked() const;
  // Stores give back segments until `bytes` more fit under the cap: those
  // behind their players first, then those ahead, the clients holding the
  // most first; never one a request has yet to pick up.
  void make_room_locked(std::uint64_t bytes);
  // What the client's slicers read of ffmpeg's output lately, halving every
  // kRecentHalfLife; the fair rule's standing for the turn.
  struct Recent {
    double bytes = 0;
    std::chrono::steady_clock::time_point at{};
  };
  static double decayed(const Recent& r, std::chrono::steady_clock::time_point now);
  void note_read_locked(const std::string& client, std::uint64_t bytes);
  std::uint64_t recent_locked(const std::string& client) const;
  void segment_done(SegmentCutter& cutter);
  // What the cutter's client holds: its slicers' bytes and its stores'.
  std::uint64_t client_bytes_locked(const std::string& client) const;

  const std::uint64_t cap_;
  mutable std::mutex mu_;
  std::vector<FragmentStore*> stores_;
  std::vector<SegmentCutter*> cutters_;
  std::map<std::string, Recent> recent_;
  SegmentCutter* turn_ = nullptr;
  std::chrono::steady_clock::time_point turn_read_{};  // the holder's last read
  std::uint64_t refusals_ = 0;
  std::atomic<std::size_t> count_{0};
  std::atomic<std::uint64_t> held_{0};
};

}  // namespace corvanta::media
