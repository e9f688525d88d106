#pragma once
// One cap on the bytes every HLS session's fragment store keeps, taken from
// the server's memory budget: each store holds at most an equal share of it
// (and never more than its own 96 MiB). A store joining makes every share
// smaller, and the stores already there give back at once what they hold
// beyond their new share (segments behind the request first). No store
// trims below two segments, nor the segment asked for: with large
// segments and many sessions that floor may pass the cap.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace corvanta::media {

class FragmentStore;

class StoreBudget {
 public:
  explicit StoreBudget(std::uint64_t cap_bytes) : cap_(cap_bytes) {}
  StoreBudget(const StoreBudget&) = delete;
  StoreBudget& operator=(const StoreBudget&) = delete;
  std::uint64_t cap() const { return cap_; }
  // The cap over the stores that joined (the whole cap for the first).
  std::uint64_t share() const;
  // The bytes every store holds now.
  std::uint64_t held() const { return held_.load(); }

 private:
  friend class FragmentStore;
  // A store joins once made and leaves before it is gone; the others are
  // fitted to their new share under the budget's lock (which a store never
  // takes while it holds its own).
  void join(FragmentStore* store);
  void leave(FragmentStore* store);
  void add(std::uint64_t bytes) { held_.fetch_add(bytes); }
  void remove(std::uint64_t bytes) { held_.fetch_sub(bytes); }

  const std::uint64_t cap_;
  std::mutex mu_;
  std::vector<FragmentStore*> stores_;
  std::atomic<std::size_t> count_{0};
  std::atomic<std::uint64_t> held_{0};
};

}  // namespace corvanta::media
