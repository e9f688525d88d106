#pragma once
// Plays a table of steps on fresh fair::Turns.
//
// "a+" a arrives, "a*" with credentials, "a?" and may not wait: "runs",
// "waits", "refused" or "waits displacing <waiter>"; "a-" a place of a is
// given back, "a~" a's oldest waiter leaves: the waiters given a place then,
// in order, or "-"; "a=" what a runs and waits with. A waiter is named by
// its client, with "*" when it has credentials.
#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "lib/fair_turns.hpp"

namespace corvanta::turn_tables {

struct TurnStep {
  std::string op;
  std::string expect;
};

class TurnPlayer {
 public:
  explicit TurnPlayer(fair::TurnLimits limits) : turns_(limits) {}

  // The first step that went otherwise; empty when all went as expected.
  std::string play(const std::vector<TurnStep>& steps) {
    for (std::size_t i = 0; i < steps.size(); ++i) {
      const std::string got = step(steps[i].op);
      if (got != steps[i].expect) return "step " + std::to_string(i) + " " + steps[i].op + ": got " + got;
      if (turns_.running() > turns_.limits().at_once || turns_.waiting() > turns_.limits().waiting)
        return "over a bound";
    }
    return "";
  }

 private:
  std::string step(const std::string& op) {
    const std::string client = op.substr(0, op.size() - 1);
    const char what = op.back();
    if (what == '=')
      return std::to_string(turns_.running_for(client)) + "/" + std::to_string(turns_.waiting_for(client));
    if (what == '+' || what == '*' || what == '?') {
      const std::uint64_t id = ++last_id_;
      const fair::Arrived r = turns_.arrive(id, client, what == '*', what != '?');
      if (r.arrival == fair::Arrival::runs) return "runs";
      if (r.arrival == fair::Arrival::refused) return r.displaced ? "refused, yet displacing" : "refused";
      std::string got = "waits";
      if (r.displaced) got += " displacing " + forget(*r.displaced);
      waiting_[id] = what == '*' ? client + "*" : client;
      return got;
    }
    if (what == '-') {
      turns_.finish(client);
    } else {
      auto oldest = std::find_if(waiting_.begin(), waiting_.end(),
                                 [&](const auto& w) { return w.second == client || w.second == client + "*"; });
      if (oldest == waiting_.end() || !turns_.leave(oldest->first)) return "not waiting";
      waiting_.erase(oldest);
    }
    std::string granted;
    for (std::uint64_t id : turns_.grant()) granted += (granted.empty() ? "" : " ") + forget(id);
    return granted.empty() ? "-" : granted;
  }
  std::string forget(std::uint64_t id) {
    const std::string name = waiting_.at(id);
    waiting_.erase(id);
    return name;
  }

  fair::Turns turns_;
  std::uint64_t last_id_ = 0;
  std::map<std::uint64_t, std::string> waiting_;  // by id: in order of arrival
};

}  // namespace corvanta::turn_tables
