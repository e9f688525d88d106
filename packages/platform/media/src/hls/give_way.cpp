/*
 * Picks the holder that loses its place to a newcomer. Holdings are ranked once, and each rule
 * then takes its candidate from that ranking: the newcomer's own sessions, other clients by fair
 * share, and last any session idle long enough. Only an index is returned; stopping the holder is
 * left to the caller.
 */
#include "hls/give_way.hpp"

#include <algorithm>
#include <numeric>

#include "lib/fair_share.hpp"

namespace corvanta::media {

namespace {

std::size_t held_by(const HlsHeld& held, const std::string& client) {
  auto it = held.find(client);
  return it == held.end() ? 0 : it->second;
}

// How many clients want places: those holding any, and the newcomer.
std::size_t clients_wanting(const HlsHeld& held, const std::string& newcomer) {
  std::size_t n = held.contains(newcomer) ? 0 : 1;
  for (const auto& [client, count] : held)
    if (!client.empty() && count > 0) ++n;
  return n;
}

}  // namespace

std::optional<std::size_t> holding_giving_way(const std::vector<HlsHolding>& holdings, const HlsHeld& held,
                                              const HlsNewcomer& newcomer, const HlsBound& bound) {
  // The bound's own tie-break: start-ups before sessions, then the one
  // unused longest.
  std::vector<std::size_t> order(holdings.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Sorts indices, not holdings, so the result still refers to the caller's vector. A start-up
  // begun 2 s ago ranks before a session unused for 60 s, which ranks before one unused for 10 s.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const HlsHolding& x = holdings[a];
    const HlsHolding& y = holdings[b];
    if (x.startup != y.startup) return x.startup;
    return x.unused_for > y.unused_for;
  });
  auto first_of = [&](auto wanted) -> std::optional<std::size_t> {
    auto it = std::find_if(order.begin(), order.end(), [&](std::size_t i) { return wanted(holdings[i]); });
    if (it == order.end()) return std::nullopt;
    return *it;
  };
  auto own_session = [&](const HlsHolding& h) { return !h.startup && h.client == newcomer.client; };

  if (!newcomer.client.empty()) {
    const std::size_t mine = held_by(held, newcomer.client);
    // At its cap nothing another gives up would let it start.
    if (mine >= bound.client_cap) return first_of(own_session);
    // A client whose places are all start-ups has no session to give, so the search goes on to the
    // other clients.
    if (mine >= fair::even_share(bound.places, clients_wanting(held, newcomer.client), bound.client_cap))
      if (auto own = first_of(own_session)) return own;
    std::vector<std::size_t> others;
    // copy_if keeps the ranking, so the fair-share pick sees its candidates in tie-break order.
    std::copy_if(order.begin(), order.end(), std::back_inserter(others), [&](std::size_t i) {
      return !holdings[i].client.empty() && holdings[i].client != newcomer.client;
    });
    auto standing = [&](std::size_t i) {
      return fair::Standing{held_by(held, holdings[i].client), holdings[i].credentials};
    };
    auto giving = fair::pick_giving_way(others.begin(), others.end(), fair::Standing{mine, newcomer.credentials},
                                        standing);
    if (giving != others.end()) return *giving;
  }
  // A newcomer without a client name comes straight here.
  return first_of([&](const HlsHolding& h) { return !h.startup && h.unused_for >= bound.idle_gives_way; });
}

}  // namespace corvanta::media
