// The rule every shared bound uses to order its clients.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/fair_share.hpp"

namespace corvanta {
namespace {

using fair::Standing;

// Between two of equal credentials the holder must have at least two more than the newcomer: 3
// against 1 gives way, 2 against 1 does not. A newcomer with credentials takes from a holder
// without them as soon as that holder has one to give.
TEST(FairShare, AHolderGivesWayOnlyToOneHoldingTwoFewerAndCredentialsGoFirst) {
  const struct {
    Standing holder, newcomer;
    bool gives_way;
  } cases[] = {
      {{0, false}, {0, false}, false},  // nothing to give
      {{1, false}, {0, false}, false},  // equals after the move would swap: no churn
      {{2, false}, {0, false}, true},
      {{2, false}, {1, false}, false},
      {{3, false}, {1, false}, true},
      {{4, false}, {3, false}, false},
      {{1, false}, {3, true}, true},    // credentials before none, whatever is held
      {{0, false}, {0, true}, false},
      {{4, true}, {0, false}, false},   // one without never takes from one with
      {{1, true}, {0, true}, false},
      {{2, true}, {0, true}, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fair::gives_way(c.holder, c.newcomer), c.gives_way)
        << c.holder.held << (c.holder.credentials ? "c" : "") << " vs " << c.newcomer.held
        << (c.newcomer.credentials ? "c" : "");
}

TEST(FairShare, WaitersAreServedCredentialsFirstThenFewestHeldThenInTheirOrder) {
  struct Waiter {
    std::string name;
    Standing standing;
  };
  auto of = [](const Waiter& w) { return w.standing; };
  // Turns the returned iterator into a name, with "-" for the end iterator, which means that
  // nobody was picked.
  auto next_of = [&](const std::vector<Waiter>& ws) {
    auto it = fair::pick_next(ws.begin(), ws.end(), of);
    return it == ws.end() ? std::string("-") : it->name;
  };
  EXPECT_EQ(next_of({}), "-");
  EXPECT_EQ(next_of({{"a", {2, false}}, {"b", {1, false}}, {"c", {1, false}}}), "b");  // ties: first in order
  // b wins with 3 held against 0, because credentials are compared before the counts.
  EXPECT_EQ(next_of({{"a", {0, false}}, {"b", {3, true}}}), "b");
  EXPECT_EQ(next_of({{"a", {1, true}}, {"b", {0, true}}}), "b");
}

TEST(FairShare, TheOneGivingWayHoldsTheMostWithoutCredentialsFirstInItsOrder) {
  struct Holder {
    std::string name;
    Standing standing;
  };
  auto of = [](const Holder& h) { return h.standing; };
  auto victim = [&](const std::vector<Holder>& hs, Standing newcomer) {
    auto it = fair::pick_giving_way(hs.begin(), hs.end(), newcomer, of);
    return it == hs.end() ? std::string("-") : it->name;
  };
  const std::vector<Holder> equals{{"a", {1, false}}, {"b", {1, false}}, {"c", {1, false}}};
  // Each holds 1, which is less than 0 + 2, so nobody gives way. In the next line credentials lift
  // that condition, and the first of the equals is taken.
  EXPECT_EQ(victim(equals, {0, false}), "-");
  EXPECT_EQ(victim(equals, {0, true}), "a");
  const std::vector<Holder> mixed{{"a", {2, false}}, {"b", {4, true}}, {"c", {3, false}}, {"d", {3, false}}};
  EXPECT_EQ(victim(mixed, {0, false}), "c");   // b has credentials; c is the first of the richest
  EXPECT_EQ(victim(mixed, {1, false}), "c");
  // A newcomer with 2 needs a holder of 4. Only b has that many, and its credentials protect it; c
  // and d stop at 3.
  EXPECT_EQ(victim(mixed, {2, false}), "-");
  EXPECT_EQ(victim(mixed, {0, true}), "c");    // those without credentials first
  EXPECT_EQ(victim(mixed, {3, true}), "c");
  // With no holder lacking credentials, the gap of two applies again: 4 is just enough against 2.
  EXPECT_EQ(victim({{"b", {4, true}}}, {2, true}), "b");
}

// The results follow the first argument divided by the second, rounded down, never above the third
// and never below 1: 8 by 3 gives 2, 8 by 20 still gives 1, and with 0 the cap of 4 applies.
TEST(FairShare, AnEvenSplitWhileOthersWait) {
  EXPECT_EQ(fair::even_share(8, 0, 4), 4u);
  EXPECT_EQ(fair::even_share(8, 1, 4), 4u);
  EXPECT_EQ(fair::even_share(8, 2, 4), 4u);
  EXPECT_EQ(fair::even_share(8, 3, 4), 2u);
  EXPECT_EQ(fair::even_share(8, 7, 4), 1u);
  EXPECT_EQ(fair::even_share(8, 20, 4), 1u);
}

}  // namespace
}  // namespace corvanta
