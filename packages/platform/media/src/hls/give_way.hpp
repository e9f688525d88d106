#pragma once
// Who gives way at an HLS bound (the live sessions, the budget's units):
// one choice over the sessions and start-ups that hold places, made by the
// fair-share rule every shared bound uses. A client at its own share gives
// up its own least recently used session first; else a holder gives way
// only to a newcomer holding at least two fewer (one without credentials to
// one with them), a start-up before a session, the least recently used
// first; else a session nobody has asked anything of for a while gives way
// to anyone; else nothing does and the newcomer is refused.
#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvanta::media {

// A session its player has not asked anything of for this long is taken to
// be gone or paused: it gives way to anyone.
inline constexpr std::chrono::seconds kIdleGivesWay{30};

// One session or start-up holding a place of the bound.
struct HlsHolding {
  std::string client;  // empty: the server's own work, which never gives way
  bool credentials = false;
  bool startup = false;
  // A session: since it was last asked anything; a start-up: since it began.
  std::chrono::steady_clock::duration unused_for{};
};

// The client asking for a place, and what it holds of the bound already.
struct HlsNewcomer {
  std::string client;
  bool credentials = false;
};

struct HlsBound {
  std::size_t places = 0;
  std::size_t client_cap = 0;  // what one client may hold at most
  std::chrono::steady_clock::duration idle_gives_way = kIdleGivesWay;
};

// What each client holds of the bound; a client not named holds nothing.
using HlsHeld = std::map<std::string, std::size_t, std::less<>>;

// The index in `holdings` of the one that gives way to `newcomer`; none
// when nothing does.
std::optional<std::size_t> holding_giving_way(const std::vector<HlsHolding>& holdings, const HlsHeld& held,
                                              const HlsNewcomer& newcomer, const HlsBound& bound);

}  // namespace corvanta::media
