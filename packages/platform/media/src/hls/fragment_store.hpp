#pragma once
// A session's init segment and finished media segments, kept in memory in a
// bounded window around the newest request. Every operation takes the
// store's mutex for one map operation only; bytes are shared and immutable,
// so a lookup hands out a reference, not a copy. A store made with a
// StoreBudget keeps to its share of that cap instead of 96 MiB when less,
// and while the budget is spent only the segment just stored and the one a
// request has yet to pick up (see hls/store_budget).
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "hls/store_budget.hpp"

namespace corvanta::media {

inline constexpr std::uint64_t kStoreMaxBytes = 0x6000000;  // 96 MiB
inline constexpr std::int64_t kStoreKeepAhead = 20;         // segments kept past the request

class FragmentStore {
 public:
  // `client`: whose session it is, for the budget's fair turn.
  explicit FragmentStore(std::shared_ptr<StoreBudget> budget = nullptr, std::string client = {});
  ~FragmentStore();
  FragmentStore(const FragmentStore&) = delete;
  FragmentStore& operator=(const FragmentStore&) = delete;
  // Null when absent. The segment a request waits for counts as picked up.
  SharedBytes get_segment(std::int64_t n) const;
  bool has_segment(std::int64_t n) const;
  // The session's player asks for segment n: one stored for an earlier
  // request is waited for no more (its request moved on or gave up), so a
  // budget without room may take it back.
  void note_request(std::int64_t n);
  SharedBytes get_init() const;  // null when absent
  bool has_init() const;
  // The init segment is published once a session; later ones are ignored.
  // True when this call stored it.
  bool set_init_if_absent(SharedBytes init);
  // Bytes for a segment, counted by the budget for as long as they live.
  SharedBytes make_bytes(std::string bytes) const;
  // Stores segment n (an empty one is dropped), then trims to the window
  // [requested - keep_behind, requested + 20] and to cap(), never removing n;
  // n == requested waits for its request to pick it up.
  void insert_segment(std::int64_t n, SharedBytes bytes, std::int64_t requested,
                      std::uint64_t keep_behind);
  // Removes the segments outside [center - behind, center + ahead] but `keep`
  // (and, while the budget is spent, all but the one a request has yet to
  // pick up).
  void trim_store(std::int64_t center, std::uint64_t behind, std::uint64_t ahead,
                  std::optional<std::int64_t> keep = std::nullopt);
  std::uint64_t total_bytes() const;
  // 96 MiB, or the budget's share when that is less.
  std::uint64_t cap() const;
  // Two thirds of cap(): past it the slicer cuts no further than the
  // segment after the request, so a store shared by many sessions holds
  // little more than what its player asks now and next.
  std::uint64_t crowded_bytes() const { return cap() / 3 * 2; }
  std::size_t segment_count() const;
  void clear_store();
  const std::string& client() const { return client_; }
  const std::shared_ptr<StoreBudget>& budget() const { return budget_; }

 private:
  friend class StoreBudget;
  // Gives back what the store holds beyond cap(), around the last request.
  void fit_share();
  // The budget has no room: gives back one segment but the one a request
  // has yet to pick up, the oldest behind the last request first, then (with
  // `ahead`) the farthest after it; false when there was none to give.
  bool give_back_one(bool ahead);
  // What the store keeps but the segment a request has yet to pick up.
  std::uint64_t spare_bytes() const;
  void keep_unpicked_locked(std::optional<std::int64_t> keep);
  // While at least three segments are kept and more than cap(): the lowest
  // below `requested`, else the highest above it, but never `keep`; while
  // the budget is spent, every segment but `keep` and the unpicked one.
  void shrink_locked(std::int64_t requested, std::optional<std::int64_t> keep);
  void add_locked(std::uint64_t size);
  void trim_locked(std::int64_t center, std::uint64_t behind, std::uint64_t ahead,
                   std::optional<std::int64_t> keep);
  void erase_locked(std::map<std::int64_t, SharedBytes>::iterator it);

  mutable std::mutex mu_;
  SharedBytes init_;
  std::map<std::int64_t, SharedBytes> segments_;
  std::uint64_t total_bytes_ = 0;
  std::int64_t requested_ = 0;  // the last request an insert, trim or note named
  // A segment stored for the request that waits for it, until picked up.
  mutable std::optional<std::int64_t> unpicked_;
  const std::shared_ptr<StoreBudget> budget_;
  const std::string client_;
};

}  // namespace corvanta::media
