#include "hls/store_budget.hpp"

#include <algorithm>

#include "hls/fragment_store.hpp"

namespace corvanta::media {

std::uint64_t StoreBudget::share() const { return cap_ / std::max<std::size_t>(count_.load(), 1); }

void StoreBudget::join(FragmentStore* store) {
  std::lock_guard lock(mu_);
  stores_.push_back(store);
  count_.store(stores_.size());
  for (FragmentStore* other : stores_)
    if (other != store) other->fit_share();
}

void StoreBudget::leave(FragmentStore* store) {
  std::lock_guard lock(mu_);
  std::erase(stores_, store);
  count_.store(stores_.size());
}

}  // namespace corvanta::media
