#include "hls/fair_share.hpp"

#include "hls/worker.hpp"

namespace corvanta::media {

SharedSession take_fair_share_victim(HlsRegistry& registry, const HlsBudget& budget, const std::string& client) {
  const auto richest = budget.clients_holding_most_beyond(client);
  if (richest.empty()) return nullptr;
  return registry.take_lru_of(richest);
}

boost::asio::awaitable<bool> wait_for_free_unit(const HlsBudget& budget, const std::string& client,
                                                Clock::time_point deadline) {
  auto given_back = budget.subscribe_give_backs();
  for (;;) {
    if (budget.has_free_unit(client)) co_return true;
    if (Clock::now() >= deadline) co_return false;
    co_await wait_progress(given_back, deadline);
  }
}

}  // namespace corvanta::media
