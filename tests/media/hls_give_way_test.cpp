// Who gives way at an HLS bound, as a table over holdings: the client's own
// at its share, the fair-share rule (two more, credentials first, a start-up
// before a session, the least recently used first), a long idle session,
// else nobody.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "hls/budget.hpp"
#include "hls/give_way.hpp"

namespace corvanta::media {
namespace {

using namespace std::chrono_literals;

// "a" a session of client a, "A" a start-up of it, "a*" with credentials;
// listed from the one unused the longest.
std::vector<HlsHolding> holdings_of(const std::vector<std::string>& spec) {
  std::vector<HlsHolding> out;
  auto unused = std::chrono::seconds(spec.size());
  for (const auto& s : spec) {
    HlsHolding h;
    h.startup = s[0] >= 'A' && s[0] <= 'Z';
    h.client = std::string(1, static_cast<char>(h.startup ? s[0] - 'A' + 'a' : s[0]));
    h.credentials = s.size() > 1 && s[1] == '*';
    h.unused_for = unused;
    unused -= 1s;
    out.push_back(h);
  }
  return out;
}

TEST(HlsGiveWay, WhoGivesWayToANewcomer) {
  struct Case {
    const char* name;
    std::vector<std::string> holdings;
    std::string newcomer;
    bool credentials;
    int giving;  // index into holdings; -1: nobody
    std::chrono::seconds idle = 3600s;
  };
  const std::vector<Case> cases = {
      {"eight holding one: nobody", {"a", "b", "c", "d", "e", "f", "g", "h", "v"}, "i", false, -1},
      {"two more: the one holding the most", {"a", "b", "b", "c", "c", "c"}, "d", false, 3},
      {"one more: nobody", {"a", "a", "b", "v"}, "v", false, -1},
      {"a start-up before a session, though the session is older", {"a", "a", "A"}, "d", false, 2},
      {"of start-ups the oldest", {"b", "A", "A", "B"}, "d", false, 1},
      {"twelve holding one start-up each leave the viewer's session alone",
       {"v", "A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "K"}, "l", false, -1},
      {"and so for one of them asking a second", {"v", "A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "K"},
       "a", false, -1},
      {"credentials first: the oldest of those without", {"a*", "b", "c", "d"}, "e", true, 1},
      {"credentials against credentials: the rule as among equals", {"a*", "b*"}, "e", true, -1},
      {"with credentials a holder gives way only to two fewer", {"a*", "a*", "b"}, "b", false, -1},
      {"at its cap the client's own oldest session, though others hold more", {"c", "v", "v", "v", "v"}, "v",
       false, 1},
      {"at its even share its own first", {"a", "a", "b", "b", "v", "c", "c", "v", "d", "d", "e", "e"}, "v", false,
       4},
      {"a long idle session gives way to anyone", {"a", "b"}, "c", false, 0, 1s},
      {"an idle start-up is no idle session", {"A", "b"}, "c", false, 1, 0s},
      {"the server's own work takes nobody's but an idle one's", {"a", "a", "a"}, "", false, -1},
  };
  for (const auto& c : cases) {
    const auto holdings = holdings_of(c.holdings);
    HlsHeld held;
    for (const auto& h : holdings) ++held[h.client];
    const auto giving =
        holding_giving_way(holdings, held, {c.newcomer, c.credentials}, {kHlsUnits, kClientUnits, c.idle});
    EXPECT_EQ(giving ? static_cast<int>(*giving) : -1, c.giving) << c.name;
  }
}

}  // namespace
}  // namespace corvanta::media
