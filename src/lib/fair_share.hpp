#pragma once
// Who goes first and who gives way at a shared bound (HLS units, probe runs,
// password checks, .torrent fetches). Clients are told apart by their client
// key; each bound says what a client holds of it. The rule is max-min:
// a client with credentials goes before one without, then the one holding
// fewer. A holder gives way to a newcomer only when it holds at least two
// more, so after the move the two are at most level and equals never take
// from each other; one without credentials gives way to one with them as
// long as it holds anything.
#include <algorithm>
#include <cstddef>
#include <iterator>

namespace corvanta::fair {

// What one client holds of a bound, and whether its request carries
// credentials (the owner's, a viewer token, a device's signed link).
struct Standing {
  std::size_t held = 0;
  bool credentials = false;
};

// true when `holder` must give one of its places to `newcomer`.
constexpr bool gives_way(Standing holder, Standing newcomer) {
  if (holder.held == 0) return false;
  if (holder.credentials != newcomer.credentials) return newcomer.credentials;
  return holder.held >= newcomer.held + 2;
}

// true when `a` is served before `b` for the next free place.
constexpr bool goes_before(Standing a, Standing b) {
  if (a.credentials != b.credentials) return a.credentials;
  return a.held < b.held;
}

// The share one client may hold while `clients` (itself included) want
// places of `total`: an even split, at least one, never above `cap`.
constexpr std::size_t even_share(std::size_t total, std::size_t clients, std::size_t cap) {
  if (clients <= 1) return cap;
  return std::clamp<std::size_t>(total / clients, 1, cap);
}

// Of the candidates in [first, last), ordered by the bound's own tie-break
// (least recently used or served first), the one that gives way to
// `newcomer`: a holder without credentials before one with them, then the
// one holding the most; `last` when none gives way.
template <class It, class StandingOf>
It pick_giving_way(It first, It last, Standing newcomer, StandingOf standing_of) {
  It best = last;
  for (It it = first; it != last; ++it) {
    const Standing s = standing_of(*it);
    if (!gives_way(s, newcomer)) continue;
    if (best == last || goes_before(standing_of(*best), s)) best = it;
  }
  return best;
}

// Of the waiters in [first, last), in the bound's tie-break order, the one
// served next; `last` when there are none.
template <class It, class StandingOf>
It pick_next(It first, It last, StandingOf standing_of) {
  It best = last;
  for (It it = first; it != last; ++it)
    if (best == last || goes_before(standing_of(*it), standing_of(*best))) best = it;
  return best;
}

}  // namespace corvanta::fair
