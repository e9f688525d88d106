// Who gives way at an HLS bound, as a table over holdings: the client's own
// at its share, the fair-share rule (two more, credentials first, a start-up
// before a session, the least recently used first), a long idle session,
// else nobody; and what a client holds, its starts waiting for kept units
// included.
#include <gtest/gtest.h>

#include <memory>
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

// A start that made room waits for the unit kept for it: its client holds
// that unit already when its next start asks who gives way, and so does
// not stop a second start of another client holding two.
TEST(HlsGiveWay, AStartWaitingForItsKeptUnitCountsAsHoldingIt) {
  auto budget = std::make_shared<HlsBudget>(5, kClientUnits, kClientStartups);
  std::vector<std::shared_ptr<HlsBudgetUnit>> units;
  for (const char* client : {"b", "b", "e", "e", "c"}) {
    auto unit = budget->take(client);
    ASSERT_TRUE(unit) << client;
    units.push_back(std::move(*unit));
  }
  const HlsBound bound{5, kClientUnits, 3600s};
  auto held_by = [&](const std::string& client, const UnitReservation* asking = nullptr) {
    const auto held = budget->held_by_clients(asking);
    auto it = held.find(client);
    return it == held.end() ? std::size_t{0} : it->second;
  };
  auto giving_way_to = [&](const std::vector<std::string>& spec, const std::string& newcomer,
                           const UnitReservation& asking) {
    const auto giving = holding_giving_way(holdings_of(spec), budget->held_by_clients(&asking), {newcomer}, bound);
    return giving ? static_cast<int>(*giving) : -1;
  };
  auto first = budget->reserve("a");
  ASSERT_TRUE(first);
  EXPECT_EQ(giving_way_to({"B", "B", "E", "E", "C"}, "a", *first), 0);
  units[0]->release_client();  // that start of b gave way; its unit is on its way back, kept for a
  auto second = budget->reserve("a");
  ASSERT_TRUE(second);
  EXPECT_EQ(giving_way_to({"B", "E", "E", "C"}, "a", *second), -1) << "a holds one, e two";
  EXPECT_EQ(held_by("a"), 2u);
  second->release();
  // One holding none still has a start of e stopped.
  auto other = budget->reserve("f");
  ASSERT_TRUE(other);
  EXPECT_EQ(giving_way_to({"B", "E", "E", "C"}, "f", *other), 1);
  // Its kept unit taken, a holds the same.
  units[0].reset();
  auto taken = budget->take("a", &*first);
  ASSERT_TRUE(taken);
  EXPECT_EQ(held_by("a", &*other), 1u);
  EXPECT_EQ(held_by("f", &*other), 0u);
  EXPECT_EQ(held_by("f"), 1u);
}

}  // namespace
}  // namespace corvanta::media
