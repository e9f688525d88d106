// Whose turn it is at the password key derivations: a few checks a client,
// the client running fewest first, the one served least recently among
// equals, and bounded waiting places where one waiting with fewer takes
// the newest place of one waiting with the most.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "auth/check_turns.hpp"

namespace corvanta::auth {
namespace {

// Two slots, four checks a client, six waiting places.
constexpr CheckLimits kLimits{2, 4, 6};

// "a+" a check of a arrives: runs, waits, refused or "waits displacing b".
// "a-" a running check of a ends, "a~" a's oldest waiter gives up: the
// clients given a slot then, in order, or "-" for none.
struct Step {
  std::string op;
  std::string expect;
};

class Player {
 public:
  // The first step that went otherwise; empty when all went as expected.
  std::string play(const std::vector<Step>& steps) {
    for (std::size_t i = 0; i < steps.size(); ++i) {
      const std::string got = step(steps[i].op);
      if (got != steps[i].expect) return "step " + std::to_string(i) + " " + steps[i].op + ": got " + got;
      if (turns_.running() > kLimits.slots || turns_.waiting() > kLimits.waiting) return "over a bound";
    }
    return "";
  }

 private:
  std::string step(const std::string& op) {
    const std::string client = op.substr(0, op.size() - 1);
    if (op.back() == '+') {
      const std::uint64_t id = ++last_id_;
      const CheckArrived r = turns_.arrive(id, client);
      if (r.arrival == CheckArrival::runs) return "runs";
      if (r.arrival == CheckArrival::refused) return "refused";
      std::string got = "waits";
      if (r.displaced) got += " displacing " + forget(*r.displaced);
      waiting_[id] = client;
      return got;
    }
    if (op.back() == '-') {
      turns_.finish(client);
    } else {
      auto oldest = std::find_if(waiting_.begin(), waiting_.end(), [&](const auto& w) { return w.second == client; });
      if (oldest == waiting_.end() || !turns_.leave(oldest->first)) return "not waiting";
      waiting_.erase(oldest);
    }
    std::string granted;
    for (std::uint64_t id : turns_.grant()) granted += (granted.empty() ? "" : " ") + forget(id);
    return granted.empty() ? "-" : granted;
  }
  std::string forget(std::uint64_t id) {
    const std::string client = waiting_.at(id);
    waiting_.erase(id);
    return client;
  }

  CheckTurns turns_{kLimits};
  std::uint64_t last_id_ = 0;
  std::map<std::uint64_t, std::string> waiting_;  // by id: in order of arrival
};

TEST(CheckTurns, FewestRunningFirstLeastRecentlyServedAmongEqualsAndBoundedPlaces) {
  const struct {
    const char* name;
    std::vector<Step> steps;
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
  for (const auto& c : cases) EXPECT_EQ(Player().play(c.steps), "") << c.name;
}

}  // namespace
}  // namespace corvanta::auth
