// The shared turn bookkeeping, for what the probe and login tables leave
// out: arrivals that may not wait, a credentialed newcomer's claim on a
// waiting place (its own client's too), a client idle since its last place,
// and the counts a client holds.
#include <gtest/gtest.h>

#include <vector>

#include "fair_turns_player.hpp"

namespace corvanta {
namespace {

using turn_tables::TurnPlayer;
using turn_tables::TurnStep;

TEST(FairTurns, MayNotWaitCredentialsTakeAPlaceAndAnIdleClientCountsAsNeverServed) {
  const struct {
    const char* name;
    fair::TurnLimits limits;
    std::vector<TurnStep> steps;
  } cases[] = {
      {"one that may not wait runs on a free place, else is refused taking no one's",
       {.at_once = 1, .waiting = 2},
       {{"a+", "runs"}, {"b+", "waits"}, {"b+", "waits"}, {"c?", "refused"}, {"c=", "0/0"},
        {"c+", "waits displacing b"}, {"a-", "b"}, {"b-", "c"}, {"c-", "-"}, {"d?", "runs"}}},
      {"credentials take the newest place of one without, of equals the newest",
       {.at_once = 1, .waiting = 2},
       {{"a+", "runs"}, {"b+", "waits"}, {"c+", "waits"}, {"b*", "waits displacing c"},
        // b waits with two; its own place without credentials gives way.
        {"b*", "waits displacing b"},
        // Among credentials, by what each waits with.
        {"c*", "waits displacing b*"}, {"a-", "b*"}, {"b-", "c*"}}},
      {"a client's only waiting place, taken by its own credentialed arrival",
       {.at_once = 1, .waiting = 1},
       {{"a+", "runs"}, {"b+", "waits"}, {"b*", "waits displacing b"}, {"b=", "0/1"}, {"c+", "refused"},
        {"a-", "b*"}, {"b=", "1/0"}}},
      {"a client idle since its last place counts as never served",
       {.at_once = 2, .waiting = 4},
       {{"y+", "runs"}, {"x+", "runs"}, {"x-", "-"}, {"x=", "0/0"}, {"z+", "runs"}, {"y+", "waits"},
        {"x+", "waits"}, {"y=", "1/1"},
        // Both run none now; y came first and x was served after it, but
        // x has been idle since.
        {"y-", "x"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(TurnPlayer(c.limits).play(c.steps), "") << c.name;
}

}  // namespace
}  // namespace corvanta
