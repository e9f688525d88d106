// Whose turn it is at the password key derivations: a few checks a client,
// the client running fewest first, the one served least recently among
// equals, and bounded waiting places where one waiting with fewer takes
// the newest place of one waiting with the most.
#include <gtest/gtest.h>

#include <vector>

#include "fair_turns_player.hpp"

namespace corvanta::auth {
namespace {

// Two slots, four checks a client, six waiting places.
constexpr fair::TurnLimits kLimits{.at_once = 2, .client_held = 4, .waiting = 6};

// "a+" a check of a arrives: runs, waits, refused or "waits displacing b".
// "a-" a running check of a ends, "a~" a's oldest waiter gives up: the
// clients given a slot then, in order, or "-" for none.
using turn_tables::TurnPlayer;
using turn_tables::TurnStep;

TEST(CheckTurns, FewestRunningFirstLeastRecentlyServedAmongEqualsAndBoundedPlaces) {
  const struct {
    const char* name;
    std::vector<TurnStep> steps;
  } cases[] = {
      {"a client has at most four checks running or waiting",
       {{"a+", "runs"}, {"a+", "runs"}, {"a+", "waits"}, {"a+", "waits"}, {"a+", "refused"}, {"a-", "a"},
        {"a+", "waits"}, {"a+", "refused"}}},
      {"a free slot goes to the client running fewest",
       {{"a+", "runs"}, {"a+", "runs"}, {"a+", "waits"}, {"a+", "waits"}, {"b+", "waits"}, {"a-", "b"}, {"a-", "a"},
        {"b-", "a"}}},
      {"of equals, the client served least recently, then the first to come",
       {{"a+", "runs"}, {"b+", "runs"}, {"c+", "waits"}, {"a+", "waits"}, {"b+", "waits"},
        // c was never served.
        {"a-", "c"},
        // a and b run none now; a was served before b.
        {"b-", "a"}, {"c-", "b"}}},
      {"the owner's first check, behind every guess, takes a place and goes first",
       {{"a+", "runs"}, {"b+", "runs"}, {"a+", "waits"}, {"a+", "waits"}, {"a+", "waits"}, {"b+", "waits"},
        {"b+", "waits"}, {"b+", "waits"}, {"owner+", "waits displacing b"}, {"a-", "owner"}}},
      {"one waiting with fewer takes the newest place of the most, equals never",
       {{"a+", "runs"}, {"a+", "runs"}, {"b+", "waits"}, {"b+", "waits"}, {"b+", "waits"}, {"b+", "waits"},
        {"c+", "waits"}, {"c+", "waits"}, {"d+", "waits displacing b"}, {"d+", "waits displacing b"},
        // b, c and d wait with two each.
        {"d+", "refused"}, {"e+", "waits displacing d"},
        // None of them served yet: the first to come.
        {"a-", "b"}}},
      {"a waiter that gives up frees its place, not a slot",
       {{"a+", "runs"}, {"a+", "runs"}, {"b+", "waits"}, {"b~", "-"}, {"a-", "-"}, {"c+", "runs"},
        {"b~", "not waiting"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(TurnPlayer(kLimits).play(c.steps), "") << c.name;
}

}  // namespace
}  // namespace corvanta::auth
