/*
 * Waits until the budget has a unit for the client, rechecking after each wake-up.
 */
#include "hls/fair_share.hpp"

#include "hls/worker.hpp"

namespace corvanta::media {

boost::asio::awaitable<bool> wait_for_free_unit(const HlsBudget& budget, std::string client,
                                                Clock::time_point deadline, async::CancelToken stop) {
  // Subscribed before the first check, so a unit given back in between is not missed.
  auto given_back = budget.subscribe_give_backs();
  for (;;) {
    if (budget.has_free_unit(client)) co_return true;
    if (Clock::now() >= deadline || stop.cancelled()) co_return false;
    co_await wait_progress(given_back, deadline, stop);
  }
}

}  // namespace corvanta::media
