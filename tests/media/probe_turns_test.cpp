// Whose turn it is at the ffprobe runs: the fewest running first, an even
// split while others wait, credentials before none, the client served least
// recently among equals, and bounded waiting places.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "app_state/probe_turns.hpp"

namespace corvanta::decoder {
namespace {

struct TurnStep {
  enum Op { Arrive, Finish, Leave } op;
  std::string client;
  // Arrive: "runs", "waits", "refused" or "waits displacing <client>";
  // Finish (one run of the client ends) and Leave (its oldest waiter goes):
  // the clients that get a run then, in order.
  std::string expect;
  int times = 1;
  bool credentials = false;
};

TurnStep arrive(std::string client, std::string expect, int times = 1) {
  return {TurnStep::Arrive, std::move(client), std::move(expect), times};
}
TurnStep arrive_with_credentials(std::string client, std::string expect) {
  return {TurnStep::Arrive, std::move(client), std::move(expect), 1, true};
}
TurnStep finish(std::string client, std::string granted) {
  return {TurnStep::Finish, std::move(client), std::move(granted)};
}
TurnStep leave(std::string client, std::string granted) {
  return {TurnStep::Leave, std::move(client), std::move(granted)};
}

// Plays the steps on fresh turns; the first step that went otherwise.
class TurnPlayer {
 public:
  std::string play(const std::vector<TurnStep>& steps) {
    for (std::size_t i = 0; i < steps.size(); ++i) {
      const TurnStep& s = steps[i];
      for (int n = 0; n < s.times; ++n) {
        const std::string got = step(s);
        if (got != s.expect) return "step " + std::to_string(i) + " (" + s.client + "): got \"" + got + "\"";
        if (turns_.running() > kProbeRunsAtOnce) return "step " + std::to_string(i) + ": over the bound";
      }
    }
    return "";
  }

 private:
  std::string step(const TurnStep& s) {
    if (s.op == TurnStep::Arrive) {
      const std::uint64_t id = ++last_id_;
      const fair::Arrived r = turns_.arrive(id, ProbeAsker{s.client, s.credentials});
      std::string got = r.arrival == fair::Arrival::runs    ? "runs"
                        : r.arrival == fair::Arrival::waits ? "waits"
                                                            : "refused";
      if (r.displaced) {
        const std::string owner = owners_.at(*r.displaced);
        std::erase(waiting_[owner], *r.displaced);
        got += " displacing " + owner;
      }
      if (r.arrival == fair::Arrival::waits) {
        owners_[id] = s.client;
        waiting_[s.client].push_back(id);
      }
      return got;
    }
    if (s.op == TurnStep::Finish) {
      turns_.finish(s.client);
    } else {
      if (waiting_[s.client].empty()) return "<not waiting>";
      turns_.leave(waiting_[s.client].front());
      waiting_[s.client].pop_front();
    }
    std::string granted;
    for (std::uint64_t id : turns_.grant()) {
      const std::string owner = owners_.at(id);
      std::erase(waiting_[owner], id);
      granted += (granted.empty() ? "" : " ") + (owner.empty() ? std::string("own") : owner);
    }
    return granted;
  }

  ProbeTurns turns_;
  std::uint64_t last_id_ = 0;
  std::map<std::uint64_t, std::string> owners_;
  std::map<std::string, std::deque<std::uint64_t>> waiting_;
};

TEST(ProbeTurns, FewestRunningFirstAnEvenSplitWhileOthersWaitAndBoundedPlaces) {
  const struct {
    const char* name;
    std::vector<TurnStep> steps;
  } cases[] = {
      {"alone, a client runs four and its fifth waits for its own",
       {arrive("a", "runs", 4), arrive("a", "waits"), finish("a", "a")}},
      {"a second client gets the other four",
       {arrive("a", "runs", 4), arrive("a", "waits"), arrive("b", "runs", 4), arrive("b", "waits")}},
      {"a free run goes to the client running fewest, up to the even split",
       {arrive("a", "runs", 4), arrive("b", "runs", 4), arrive("a", "waits"), arrive("b", "waits"),
        arrive("c", "waits", 2),
        // Three clients want runs: 8 / 3 = 2 each.
        finish("a", "c"), finish("b", "c"),
        // a runs 2, b 3, c 2: the free run is kept for one below the split.
        finish("a", ""),
        // a, below it, runs; then b waits alone and takes the last run.
        finish("a", "a b")}},
      {"a newcomer below the split runs at once on a run kept free",
       {arrive("a", "runs", 4), arrive("b", "runs", 4), arrive("a", "waits"), arrive("b", "waits"),
        arrive("c", "waits"), finish("a", "c"), finish("b", ""), finish("b", ""), arrive("d", "runs", 2),
        arrive("d", "waits")}},
      {"of equals, the client served least recently goes first",
       {arrive("a", "runs", 4), arrive("b", "runs", 4), arrive("c", "waits", 2), arrive("d", "waits"),
        finish("a", "c"),
        // c runs none again and waited first, but d was never served.
        finish("c", "d")}},
      {"credentials before none",
       {arrive("a", "runs", 4), arrive("b", "runs", 4), arrive("c", "waits"), arrive_with_credentials("d", "waits"),
        finish("a", "d"), finish("b", "c")}},
      {"a waiter that leaves widens the others' shares",
       {arrive("a", "runs", 4), arrive("b", "runs", 2), arrive("c", "runs", 2), arrive("b", "waits"),
        arrive("c", "waits"), finish("a", ""), leave("c", "b")}},
      {"four waiting places a client, then refused at once",
       {arrive("a", "runs", 4), arrive("b", "runs", 4), arrive("a", "waits", 4), arrive("a", "refused"),
        finish("a", "a"), arrive("a", "waits"), arrive("a", "refused")}},
      {"with every place taken, one waiting with fewer takes the newest place of the most",
       {arrive("a", "runs", 4), arrive("b", "runs", 4),
        arrive("w1", "waits", 4), arrive("w2", "waits", 4), arrive("w3", "waits", 4), arrive("w4", "waits", 4),
        arrive("w5", "waits", 4), arrive("w6", "waits", 4), arrive("w7", "waits", 4), arrive("w8", "waits", 4),
        arrive("z", "waits displacing w8"), arrive("z", "waits displacing w7"), arrive("z", "waits displacing w6"),
        // z waits in three places, the others in three or four: none holds
        // two more.
        arrive("z", "refused"), arrive("y", "waits displacing w5"), arrive("y", "waits displacing w4"),
        arrive("y", "waits displacing w3"), arrive("y", "refused")}},
      {"the server's own probes count only over all",
       {arrive("", "runs", 8), arrive("", "waits", 5), arrive("a", "waits"), finish("", "a"), finish("", "own")}},
  };
  for (const auto& c : cases) EXPECT_EQ(TurnPlayer().play(c.steps), "") << c.name;
}

}  // namespace
}  // namespace corvanta::decoder
