// A run whose reads wait for bytes gives its place back to the waiter next
// in turn when it gives way to that waiter by the shared rule (no
// credentials beside credentials, or holding at least two more), one run at
// a time, and only once its reads have waited kStalledReadsGiveWay; runs
// whose reads come back, and equals, keep their places.
#include <utility>  // before Asio (g++ 12)

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app_state/probe_runs.hpp"
#include "bridge/async_harness.hpp"

namespace corvanta::decoder {
namespace {

using namespace std::chrono_literals;
using corvanta::testing::eventually;
using Clock = std::chrono::steady_clock;

std::vector<ProbeAsker> clients_holding(std::initializer_list<std::pair<const char*, int>> holdings) {
  std::vector<ProbeAsker> askers;
  for (const auto& [client, runs] : holdings)
    for (int i = 0; i < runs; ++i) askers.push_back(ProbeAsker{client, false});
  return askers;
}

TEST(ProbeRunsGiveWay, AStalledRunGivesItsPlaceToAWaiterItGivesWayTo) {
  const struct {
    const char* name;
    std::vector<ProbeAsker> holders;
    bool stalled;
    ProbeAsker newcomer;
    bool given;
  } cases[] = {
      {"eight clients stalled, the owner waits: one gives way",
       clients_holding({{"c1", 1}, {"c2", 1}, {"c3", 1}, {"c4", 1}, {"c5", 1}, {"c6", 1}, {"c7", 1}, {"c8", 1}}),
       true, ProbeAsker{"owner", true}, true},
      {"two clients of four stalled, a third without credentials waits: one gives way",
       clients_holding({{"a", 4}, {"b", 4}}), true, ProbeAsker{"c", false}, true},
      {"eight clients stalled, a ninth without credentials waits: equals keep their places",
       clients_holding({{"c1", 1}, {"c2", 1}, {"c3", 1}, {"c4", 1}, {"c5", 1}, {"c6", 1}, {"c7", 1}, {"c8", 1}}),
       true, ProbeAsker{"c9", false}, false},
      {"eight clients reading, the owner waits: nobody gives way",
       clients_holding({{"c1", 1}, {"c2", 1}, {"c3", 1}, {"c4", 1}, {"c5", 1}, {"c6", 1}, {"c7", 1}, {"c8", 1}}),
       false, ProbeAsker{"owner", true}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    corvanta::testing::Runtime rt;
    auto runs = std::make_shared<ProbeRuns>();
    std::vector<ProbeRunPermit> held;
    for (const auto& asker : c.holders) {
      auto got = rt.run(runs->take(asker, Clock::now() + 1s));
      ASSERT_TRUE(got);
      held.push_back(std::move(*got));
    }
    ASSERT_EQ(runs->running(), kProbeRunsAtOnce);
    std::vector<std::unique_ptr<ReadWatch::Reading>> reading;
    if (c.stalled)
      for (const auto& p : held) reading.push_back(std::make_unique<ReadWatch::Reading>(p.reads()));
    // Long enough for any read to have waited past kStalledReadsGiveWay.
    auto waiter = rt.start(runs->take(c.newcomer, Clock::now() + kStalledReadsGiveWay + 2s));
    auto told = [&] {
      std::vector<std::size_t> out;
      for (std::size_t i = 0; i < held.size(); ++i)
        if (held[i].give_way().cancelled()) out.push_back(i);
      return out;
    };
    if (!c.given) {
      const auto outcome = waiter.get();
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error(), ProbeRunRefusal::Busy);
      EXPECT_TRUE(told().empty());
      continue;
    }
    ASSERT_TRUE(eventually([&] { return !told().empty(); }));
    ASSERT_EQ(told().size(), 1u) << "one run at a time";
    const std::size_t gone = told().front();
    if (c.stalled) reading[gone].reset();
    held[gone].release();
    auto outcome = waiter.get();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(runs->running(), kProbeRunsAtOnce);
    EXPECT_EQ(told().size(), 1u) << "nobody else waits";
  }
}

}  // namespace
}  // namespace corvanta::decoder
