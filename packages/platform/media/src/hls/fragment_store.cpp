/*
 * Keeps a session's segments in an ordered map and evicts from its two ends around the last
 * request. Inserts and trims first apply the window, then shrink to the byte cap or, once the
 * shared budget is spent, to almost nothing. The `_locked` helpers expect mu_ to be held and keep
 * total_bytes_ and unpicked_ in step with the map. The budget reaches in through fit_share,
 * give_back_one and spare_bytes, which take the mutex themselves.
 */
#include "hls/fragment_store.hpp"

#include <algorithm>
#include <limits>

namespace corvanta::media {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Together these let a window of any size be computed without signed overflow: a `behind` of
// UINT64_MAX becomes kMax, and sat_sub(-5, kMax) gives kMin.
std::int64_t as_signed(std::uint64_t v) { return v > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(v); }
std::int64_t sat_sub(std::int64_t a, std::int64_t b) { return a < kMin + b ? kMin : a - b; }  // b >= 0
std::int64_t sat_add(std::int64_t a, std::int64_t b) { return a > kMax - b ? kMax : a + b; }  // b >= 0

std::uint64_t size_of(const SharedBytes& b) { return b ? b->size() : 0; }

}  // namespace

FragmentStore::FragmentStore(std::shared_ptr<StoreBudget> budget, std::string client)
    : budget_(std::move(budget)), client_(std::move(client)) {
  // The budget is given a plain pointer to this store, so the destructor has to take it back with
  // leave.
  if (budget_) budget_->join(this);
}

FragmentStore::~FragmentStore() {
  if (budget_) budget_->leave(this);
}

SharedBytes FragmentStore::make_bytes(std::string bytes) const {
  if (budget_) return budget_->hold(std::move(bytes));
  return std::make_shared<const std::string>(std::move(bytes));
}

std::uint64_t FragmentStore::cap() const {
  return budget_ ? std::min(kStoreMaxBytes, budget_->share()) : kStoreMaxBytes;
}

void FragmentStore::add_locked(std::uint64_t size) {
  const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - total_bytes_;
  const std::uint64_t added = std::min(size, room);
  total_bytes_ += added;
}

SharedBytes FragmentStore::get_segment(std::int64_t n) const {
  std::lock_guard lock(mu_);
  auto it = segments_.find(n);
  if (it == segments_.end()) return nullptr;
  // Picking up happens inside a const lookup, which is why unpicked_ is mutable. From here on the
  // segment may be evicted like the others.
  if (unpicked_ == n) unpicked_.reset();
  return it->second;
}

void FragmentStore::note_request(std::int64_t n) {
  std::lock_guard lock(mu_);
  requested_ = n;
  if (unpicked_ != n) unpicked_.reset();
}

bool FragmentStore::has_segment(std::int64_t n) const {
  std::lock_guard lock(mu_);
  return segments_.count(n) != 0;
}

SharedBytes FragmentStore::get_init() const {
  std::lock_guard lock(mu_);
  return init_;
}

bool FragmentStore::has_init() const {
  std::lock_guard lock(mu_);
  return init_ != nullptr;
}

bool FragmentStore::set_init_if_absent(SharedBytes init) {
  std::lock_guard lock(mu_);
  if (init_ || !init) return false;
  init_ = std::move(init);
  return true;
}

void FragmentStore::erase_locked(std::map<std::int64_t, SharedBytes>::iterator it) {
  // Capped at the total so the unsigned subtraction cannot wrap.
  const std::uint64_t size = std::min(size_of(it->second), total_bytes_);
  total_bytes_ -= size;
  if (unpicked_ == it->first) unpicked_.reset();
  segments_.erase(it);
}

void FragmentStore::insert_segment(std::int64_t n, SharedBytes bytes, std::int64_t requested,
                                   std::uint64_t keep_behind) {
  if (!bytes || bytes->empty()) return;
  std::lock_guard lock(mu_);
  requested_ = requested;
  // emplace would leave an existing entry in place, so the old one is erased first, which also
  // takes its size off the total.
  if (auto old = segments_.find(n); old != segments_.end()) erase_locked(old);
  const std::uint64_t size = bytes->size();
  segments_.emplace(n, std::move(bytes));
  add_locked(size);
  // Has to be set before the shrink below, which spares the unpicked segment when the budget is
  // spent.
  if (n == requested) unpicked_ = n;
  trim_locked(requested, keep_behind, kStoreKeepAhead, n);
  shrink_locked(requested, n);
}

void FragmentStore::shrink_locked(std::int64_t requested, std::optional<std::int64_t> keep) {
  if (budget_ && budget_->spent()) return keep_unpicked_locked(keep);
  const std::uint64_t limit = cap();
  // With requests at 5, `keep` 8 and segments 3 to 8, this drops 3 and 4, then stops: 5 is not
  // below the request and 8 is kept. The store can therefore stay above its limit.
  while (segments_.size() >= 3 && total_bytes_ > limit) {
    auto lowest = segments_.begin();
    auto highest = std::prev(segments_.end());
    if (lowest->first != keep && lowest->first < requested)
      erase_locked(lowest);
    else if (highest->first != keep && highest->first > requested)
      erase_locked(highest);
    else
      break;
  }
}

void FragmentStore::fit_share() {
  std::lock_guard lock(mu_);
  shrink_locked(requested_, std::nullopt);
}

void FragmentStore::keep_unpicked_locked(std::optional<std::int64_t> keep) {
  for (auto it = segments_.begin(); it != segments_.end();) {
    auto here = it++;
    // An empty optional compares unequal to every number, so with no `keep` and nothing unpicked
    // all segments go.
    if (here->first != keep && here->first != unpicked_) erase_locked(here);
  }
}

bool FragmentStore::give_back_one(bool ahead) {
  std::lock_guard lock(mu_);
  // The requested segment itself is included once it has been picked up.
  for (auto it = segments_.begin(); it != segments_.end() && it->first <= requested_; ++it) {
    if (it->first == unpicked_) continue;
    erase_locked(it);
    return true;
  }
  if (!ahead) return false;
  for (auto it = segments_.rbegin(); it != segments_.rend() && it->first > requested_; ++it) {
    if (it->first == unpicked_) continue;
    // A reverse iterator's base() points one element further on, so stepping once first yields the
    // forward iterator of this same element.
    erase_locked(std::next(it).base());
    return true;
  }
  return false;
}

std::uint64_t FragmentStore::spare_bytes() const {
  std::lock_guard lock(mu_);
  std::uint64_t unpicked = 0;
  if (unpicked_)
    if (auto it = segments_.find(*unpicked_); it != segments_.end()) unpicked = size_of(it->second);
  return total_bytes_ - std::min(unpicked, total_bytes_);
}

void FragmentStore::trim_locked(std::int64_t center, std::uint64_t behind, std::uint64_t ahead,
                                std::optional<std::int64_t> keep) {
  const std::int64_t lo = sat_sub(center, as_signed(behind));
  const std::int64_t hi = sat_add(center, as_signed(ahead));
  for (auto it = segments_.begin(); it != segments_.end();) {
    // Advanced before the erase, which invalidates only the erased element's iterator.
    auto here = it++;
    if ((here->first < lo || here->first > hi) && here->first != keep) erase_locked(here);
  }
}

void FragmentStore::trim_store(std::int64_t center, std::uint64_t behind, std::uint64_t ahead,
                               std::optional<std::int64_t> keep) {
  std::lock_guard lock(mu_);
  requested_ = center;
  trim_locked(center, behind, ahead, keep);
  // The byte cap is enforced here only when the budget is spent; otherwise the window alone
  // decides.
  if (budget_ && budget_->spent()) shrink_locked(center, keep);
}

std::uint64_t FragmentStore::total_bytes() const {
  std::lock_guard lock(mu_);
  return total_bytes_;
}

std::size_t FragmentStore::segment_count() const {
  std::lock_guard lock(mu_);
  return segments_.size();
}

void FragmentStore::clear_store() {
  std::lock_guard lock(mu_);
  // With the init segment gone, set_init_if_absent accepts a new one.
  init_.reset();
  segments_.clear();
  unpicked_.reset();
  total_bytes_ = 0;
}

}  // namespace corvanta::media
