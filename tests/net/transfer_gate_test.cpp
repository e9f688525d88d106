// The transfer gate: slots and waiting places per kind, per caller and per
// requesting client, turns in order, deadlines and cancellation.
#include <utility>  // before Asio (g++ 12)

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>
#include <algorithm>
#include <mutex>
#include <thread>

#include "net_guard/transfer_gate.hpp"

namespace corvanta::net_guard {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

template <class Cond>
bool soon(Cond cond) {
  for (int i = 0; i < 10000 && !cond(); ++i) std::this_thread::sleep_for(1ms);
  return cond();
}

// One enter, run on the pool; its outcome once it has one.
struct GateAttempt {
  async::CancelSignal cancel;
  std::mutex mu;
  std::optional<Result<TransferSlot, TransferRefusal>> outcome;

  bool running() {
    std::lock_guard lock(mu);
    return outcome && outcome->ok() && outcome->value().held();
  }
  std::optional<TransferRefusal> refusal() {
    std::lock_guard lock(mu);
    if (!outcome || outcome->ok()) return std::nullopt;
    return outcome->error();
  }
  bool waiting() {
    std::lock_guard lock(mu);
    return !outcome;
  }
  void release() {
    std::lock_guard lock(mu);
    if (outcome && outcome->ok()) outcome->value().release();
  }
};

class GateTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Waiters leave before the slots go back, so nothing is granted late.
    for (auto& a : attempts_) a->cancel.cancel();
    for (auto& a : attempts_) a->release();
    pool_.join();
  }

  // Starts an enter and returns once it holds a slot, waits or was refused.
  std::shared_ptr<GateAttempt> enter(TransferKind kind, const std::string& origin,
                                     std::chrono::milliseconds limit = 60s) {
    return enter(TransferParty{kind, origin, {}}, limit);
  }
  std::shared_ptr<GateAttempt> enter(TransferParty party, std::chrono::milliseconds limit = 60s) {
    auto attempt = std::make_shared<GateAttempt>();
    attempts_.push_back(attempt);
    const std::size_t queued_before = gate_->counts().queued;
    // A waiter that took another's place leaves the queue as long: its
    // client's count shows it.
    const auto mine = [this, kind = party.kind, requester = party.requester] {
      return gate_->requester_counts(kind, requester).queued;
    };
    const std::size_t mine_before = mine();
    auto gate = gate_;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    asio::co_spawn(
        pool_,
        [gate, attempt, party = std::move(party), deadline]() -> asio::awaitable<void> {
          auto got = co_await gate->enter(party, deadline, attempt->cancel.token());
          std::lock_guard lock(attempt->mu);
          attempt->outcome.emplace(std::move(got));
        },
        asio::detached);
    EXPECT_TRUE(soon([&] {
      return !attempt->waiting() || gate_->counts().queued > queued_before || mine() > mine_before;
    }));
    return attempt;
  }

  std::shared_ptr<TransferGate> gate_ = TransferGate::create(TransferShares{
      .slots = 4, .queued = 5, .kind_slots = 3, .kind_queued = 4, .caller_slots = 2, .caller_queued = 3,
      .requester_slots = 2, .requester_queued = 2});
  asio::thread_pool pool_{1};
  std::vector<std::shared_ptr<GateAttempt>> attempts_;
};

enum class Seen { Runs, Waits, Busy, RequesterBusy };

// Checks what each step's enter saw; returns the attempts in step order.
template <class Enter, class Steps>
std::vector<std::shared_ptr<GateAttempt>> expect_steps(Enter enter, const Steps& steps) {
  std::vector<std::shared_ptr<GateAttempt>> at;
  for (const auto& step : steps) {
    auto a = enter(step);
    at.push_back(a);
    const std::size_t i = at.size() - 1;
    switch (step.seen) {
      case Seen::Runs:
        EXPECT_TRUE(a->running()) << "step " << i;
        break;
      case Seen::Waits:
        EXPECT_TRUE(a->waiting()) << "step " << i;
        break;
      case Seen::Busy:
        EXPECT_EQ(a->refusal(), TransferRefusal::Busy) << "step " << i;
        break;
      case Seen::RequesterBusy:
        EXPECT_EQ(a->refusal(), TransferRefusal::RequesterBusy) << "step " << i;
        break;
    }
  }
  return at;
}

TEST_F(GateTest, NoCallerAndNoKindTakesEverySlotOrFillsTheQueue) {
  const auto search = TransferKind::Search, file = TransferKind::TorrentFile;
  struct Step {
    TransferKind kind;
    std::string origin;
    Seen seen;
  } steps[] = {
      {search, "a", Seen::Runs},  {search, "a", Seen::Runs},  {search, "a", Seen::Waits},  // a caller's slots
      {search, "a", Seen::Waits}, {search, "a", Seen::Waits}, {search, "a", Seen::Busy},   // its places
      {search, "b", Seen::Runs},  {search, "b", Seen::Waits},                              // the kind's slots
      {search, "c", Seen::Busy},                                                           // the kind's places
      {file, "a", Seen::Runs},    {file, "a", Seen::Waits},                                // every slot
      {TransferKind::Certificate, "x", Seen::Busy},                                        // every place
  };
  auto at = expect_steps([&](const Step& s) { return enter(s.kind, s.origin); }, steps);
  EXPECT_EQ(gate_->counts().running, 4u);
  EXPECT_EQ(gate_->counts().queued, 5u);
  EXPECT_EQ(gate_->counts(search, "a").queued, 3u);

  // A free slot goes to the first waiter in turn whose shares allow it.
  at[0]->release();
  EXPECT_TRUE(soon([&] { return at[2]->running(); }));
  at[9]->release();  // the search waiters are at their shares: the file one runs
  EXPECT_TRUE(soon([&] { return at[10]->running(); }));
  EXPECT_TRUE(at[3]->waiting() && at[7]->waiting());
  at[6]->release();
  EXPECT_TRUE(soon([&] { return at[7]->running(); }));
  EXPECT_TRUE(at[3]->waiting() && at[4]->waiting());
  EXPECT_EQ(gate_->counts().running, 4u);
  EXPECT_EQ(gate_->counts().queued, 2u);
}

TEST_F(GateTest, ARequesterHoldsOnlyItsOwnShareOfAKindAndTheOthersKeepTheRest) {
  const auto search = TransferKind::Search, file = TransferKind::TorrentFile;
  struct Step {
    TransferParty party;
    Seen seen;
  } steps[] = {
      {{file, "a", "r1"}, Seen::Runs},          {{file, "b", "r1"}, Seen::Runs},   // the requester's slots
      {{file, "c", "r1"}, Seen::Waits},         {{file, "d", "r1"}, Seen::Waits},  // its places
      {{file, "e", "r1"}, Seen::RequesterBusy},                                    // refused at once
      {{file, "a", "r2"}, Seen::Runs},                                             // another requester
      {{search, "x", "r1"}, Seen::Runs},                                           // another kind
      {{file, "f", ""}, Seen::Waits},                                              // the server's own work
  };
  auto at = expect_steps([&](const Step& s) { return enter(s.party); }, steps);
  EXPECT_EQ(gate_->requester_counts(file, "r1").running, 2u);
  EXPECT_EQ(gate_->requester_counts(file, "r1").queued, 2u);
  EXPECT_EQ(gate_->requester_counts(search, "r1").running, 1u);

  // The kind's free slot passes over the waiters of a requester at its share.
  at[5]->release();
  EXPECT_TRUE(soon([&] { return at[7]->running(); }));
  EXPECT_TRUE(at[2]->waiting() && at[3]->waiting());
  at[0]->release();
  EXPECT_TRUE(soon([&] { return at[2]->running(); }));
  EXPECT_TRUE(at[3]->waiting());
  EXPECT_EQ(gate_->requester_counts(file, "r1").queued, 1u);
  EXPECT_EQ(refusal_text(TransferRefusal::RequesterBusy),
            "too many outbound requests from this client at once; try again when one has answered");
}

// With the kind's waiting places full, a client's place goes to a newcomer
// only when the client waits with at least two more than the newcomer; of
// equals, the newest place goes. Every case fills the kind's three slots
// (r1 twice, r2 once) first.
TEST_F(GateTest, AWaitingPlaceGoesOnlyToANewcomerWaitingWithTwoFewer) {
  const auto file = TransferKind::TorrentFile;
  struct Step {
    std::string requester;
    Seen seen;
  };
  const struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::size_t> displaced;  // steps refused later, their place taken
  } cases[] = {
      {"every client waits with one: none gives way",
       {{"r1", Seen::Waits}, {"r2", Seen::Waits}, {"r3", Seen::Waits}, {"r4", Seen::Waits},
        {"r5", Seen::Busy}, {"r1", Seen::Busy}},
       {}},
      {"a client waiting with two gives its newest to one waiting with none, and no more",
       {{"r1", Seen::Waits}, {"r1", Seen::Waits}, {"r2", Seen::Waits}, {"r3", Seen::Waits},
        {"r4", Seen::Waits}, {"r5", Seen::Busy}, {"r2", Seen::Busy}},
       {1}},
      {"of clients waiting with two, the newest place goes",
       {{"r1", Seen::Waits}, {"r2", Seen::Waits}, {"r1", Seen::Waits}, {"r2", Seen::Waits},
        {"r3", Seen::Waits}, {"r4", Seen::Waits}, {"r5", Seen::Busy}},
       {3, 2}},
      {"one waiting with one takes nothing from one waiting with two",
       {{"r1", Seen::Waits}, {"r1", Seen::Waits}, {"r2", Seen::Waits}, {"r3", Seen::Waits},
        {"r3", Seen::Busy}},
       {}},
  };
  int origin = 0;
  auto party = [&](const std::string& requester) {
    return TransferParty{file, "o" + std::to_string(++origin), requester};
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::shared_ptr<GateAttempt>> held;
    for (const char* r : {"r1", "r2", "r1"}) held.push_back(enter(party(r)));
    for (auto& h : held) ASSERT_TRUE(h->running());
    auto at = expect_steps([&](const Step& s) { return enter(party(s.requester)); }, c.steps);
    for (std::size_t i = 0; i < at.size(); ++i) {
      const bool gone = std::find(c.displaced.begin(), c.displaced.end(), i) != c.displaced.end();
      if (gone) {
        EXPECT_EQ(at[i]->refusal(), TransferRefusal::RequesterBusy) << "step " << i;
      } else if (c.steps[i].seen == Seen::Waits) {
        EXPECT_TRUE(at[i]->waiting()) << "step " << i;
      }
    }
    EXPECT_EQ(gate_->counts().queued, 4u);
    // The case's waiters leave before its slots go back.
    for (auto& a : at) a->cancel.cancel();
    ASSERT_TRUE(soon([&] { return gate_->counts().queued == 0; }));
    for (auto& h : held) h->release();
    ASSERT_TRUE(soon([&] { return gate_->counts().running == 0; }));
  }
}

// A free slot goes to the waiter of the client running fewest of the kind;
// among equals to the client served least recently, whatever came first.
TEST_F(GateTest, AFreeSlotGoesToTheClientRunningFewestThenTheOneServedLeastRecently) {
  const auto file = TransferKind::TorrentFile;
  struct Step {
    TransferParty party;
    Seen seen;
  } steps[] = {
      {{file, "a", "r1"}, Seen::Runs},   // r1 served first
      {{file, "b", "r2"}, Seen::Runs},   // then r2
      {{file, "c", "r4"}, Seen::Runs},   // the kind's last slot
      {{file, "d", "r2"}, Seen::Waits},  // r2 runs one
      {{file, "e", "r1"}, Seen::Waits},  // r1 runs one
      {{file, "f", "r3"}, Seen::Waits},  // r3 runs none
  };
  auto at = expect_steps([&](const Step& s) { return enter(s.party); }, steps);
  const struct Turn {
    std::size_t released;
    std::size_t granted;
    std::vector<std::size_t> waiting;
    const char* why;
  } turns[] = {
      {2, 5, {3, 4}, "r3 runs fewest though it came last"},
      {5, 4, {3}, "r1 and r2 run one each: r1 was served less recently, though r2 came first"},
      {4, 3, {}, "the last waiter"},
  };
  for (const Turn& t : turns) {
    SCOPED_TRACE(t.why);
    at[t.released]->release();
    EXPECT_TRUE(soon([&] { return at[t.granted]->running(); }));
    for (std::size_t i : t.waiting) EXPECT_TRUE(at[i]->waiting()) << "step " << i;
  }
  EXPECT_EQ(gate_->counts().queued, 0u);
  EXPECT_EQ(refusal_text(TransferRefusal::RequesterBusy),
            "too many outbound requests from this client at once; try again when one has answered");
}

TEST_F(GateTest, AWaiterLeavesAtItsDeadlineOrWhenCancelledAndHoldsNothing) {
  std::vector<std::shared_ptr<GateAttempt>> held;
  for (auto kind : {TransferKind::Other, TransferKind::Search, TransferKind::TorrentFile, TransferKind::Certificate})
    held.push_back(enter(kind, "a"));
  ASSERT_EQ(gate_->counts().running, 4u);
  auto late = enter(TransferKind::Announce, "x", 200ms);
  auto cancelled = enter(TransferKind::Announce, "x");
  auto expired = enter(TransferKind::Announce, "x", 0ms);
  EXPECT_EQ(expired->refusal(), TransferRefusal::TimedOut);
  cancelled->cancel.cancel();
  EXPECT_TRUE(soon([&] { return cancelled->refusal() == TransferRefusal::Cancelled; }));
  EXPECT_TRUE(soon([&] { return late->refusal() == TransferRefusal::TimedOut; }));
  EXPECT_EQ(gate_->counts().queued, 0u);
  EXPECT_EQ(gate_->counts(TransferKind::Announce, "x").queued, 0u);

  // A slot given back now finds no one of those waiting; the next comer runs.
  held[0]->release();
  EXPECT_TRUE(soon([&] { return gate_->counts().running == 3; }));
  EXPECT_TRUE(enter(TransferKind::Announce, "x")->running());
  EXPECT_EQ(refusal_text(TransferRefusal::Busy), "too many outbound requests waiting");
  EXPECT_EQ(refusal_text(TransferRefusal::TimedOut), "request timed out");
}

}  // namespace
}  // namespace corvanta::net_guard
