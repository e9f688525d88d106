// The places of the metadata waits under the shared rule, with engine waits
// that are only recorded: who runs, who gives way, and that the waits of
// one torrent are one wait that ends with its last asker.
#include <utility>  // before Asio (g++ 12)

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bridge/async_harness.hpp"
#include "ffi/metadata_waits.hpp"

namespace corvanta {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kPlaces = 16;

// Engine waits that run until their flag is raised or the test ends them.
class Runs {
 public:
  MetadataRunner runner(const std::string& hash) {
    return [this, hash](SharedCancelFlag flag, std::function<void()> done) {
      std::lock_guard lock(mu_);
      ++started_[hash];
      live_.push_back({hash, std::move(flag), std::move(done)});
    };
  }
  // Waits still in the "engine", their flag not raised.
  std::size_t live(const std::string& hash = {}) {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& r : live_)
      if (!r.flag->raised() && (hash.empty() || r.hash == hash)) ++n;
    return n;
  }
  int started(const std::string& hash) {
    std::lock_guard lock(mu_);
    return started_[hash];
  }
  // The engine returns the waits of `hash` (its metadata came).
  void end(const std::string& hash) {
    std::vector<std::function<void()>> done;
    {
      std::lock_guard lock(mu_);
      for (auto it = live_.begin(); it != live_.end();) {
        if (it->hash == hash) {
          done.push_back(std::move(it->done));
          it = live_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& d : done) d();
  }

 private:
  struct Run {
    std::string hash;
    SharedCancelFlag flag;
    std::function<void()> done;
  };
  std::mutex mu_;
  std::vector<Run> live_;
  std::map<std::string, int> started_;
};

class MetadataWaitsTest : public ::testing::Test {
 protected:
  MetadataWaitTicket join(const std::string& hash, const std::string& client, bool credentials = false) {
    return waits->join(hash, WaitAsker{client, credentials}, runs.runner(hash));
  }
  // `client` asks `n` torrents of its own.
  std::vector<MetadataWaitTicket> flood(const std::string& client, int n) {
    std::vector<MetadataWaitTicket> tickets;
    for (int i = 0; i < n; ++i) tickets.push_back(join(client + "-t" + std::to_string(i), client));
    return tickets;
  }

  testing::Runtime rt{2};
  Runs runs;
  std::shared_ptr<MetadataWaits> waits = MetadataWaits::create(kPlaces);
};

TEST_F(MetadataWaitsTest, ANewcomerTakesAPlaceOfAFloodAtOnceAndCredentialsGoFirst) {
  struct Case {
    const char* name;
    bool credentials;
    int flooders;
    int each;
  };
  for (const Case c : {Case{"two flooders of eight", false, 2, 8}, Case{"one flooder of sixteen", false, 1, 16},
                       Case{"an owner beside two flooders", true, 2, 8}}) {
    SCOPED_TRACE(c.name);
    waits = MetadataWaits::create(kPlaces);
    std::vector<std::vector<MetadataWaitTicket>> floods;
    for (int f = 0; f < c.flooders; ++f) floods.push_back(flood("flood" + std::to_string(f), c.each));
    ASSERT_EQ(waits->running(), kPlaces);
    auto fresh = join("fresh", "player", c.credentials);
    EXPECT_TRUE(fresh.running()) << "the newcomer waits behind the flood";
    EXPECT_EQ(runs.live("fresh"), 1u);
    EXPECT_EQ(waits->running(), kPlaces);
    EXPECT_EQ(runs.live(), kPlaces) << "the wait that gave way was not stopped";
    EXPECT_EQ(waits->queued(), 1u);
    // Its metadata comes: the place goes back to the flood.
    runs.end("fresh");
    auto settled = rt.run(fresh.settled_within(1s, {}));
    EXPECT_TRUE(settled);
    EXPECT_EQ(waits->queued(), 0u);
    EXPECT_EQ(runs.live(), kPlaces);
    floods.clear();
    EXPECT_EQ(waits->running(), 0u);
    EXPECT_EQ(runs.live(), 0u) << "waits nobody asks for any more go on";
  }
}

TEST_F(MetadataWaitsTest, AFloodingClientTakesNoPlaceOfAnotherThatHoldsFewer) {
  auto first = flood("a", 8);
  auto second = flood("b", 8);
  // a asks more: nobody holds two more than a does, so it queues.
  auto more = join("a-more", "a");
  EXPECT_FALSE(more.running());
  EXPECT_EQ(runs.live("a-more"), 0u);
  // b lets one go: the place goes to the queued wait.
  second.pop_back();
  EXPECT_TRUE(more.running());
  EXPECT_EQ(waits->running(), kPlaces);
}

TEST_F(MetadataWaitsTest, TheAskersOfATorrentShareOneWaitThatEndsWithTheLastOfThem) {
  std::vector<MetadataWaitTicket> askers;
  for (int i = 0; i < 9; ++i) askers.push_back(join("dead", "one"));
  askers.push_back(join("dead", "other"));
  EXPECT_EQ(runs.started("dead"), 1);
  EXPECT_EQ(waits->running(), 1u);
  EXPECT_EQ(waits->askers(), 10u);
  // The holder's client leaves; the wait goes on for the other client.
  askers.erase(askers.begin(), askers.begin() + 9);
  EXPECT_EQ(runs.live("dead"), 1u);
  EXPECT_EQ(runs.started("dead"), 1);
  EXPECT_EQ(waits->running(), 1u);
  askers.clear();
  EXPECT_EQ(runs.live("dead"), 0u);
  EXPECT_EQ(waits->running(), 0u);
  EXPECT_EQ(waits->askers(), 0u);
}

TEST_F(MetadataWaitsTest, ATicketEndsItsWaitAtItsSliceAtItsCancelAndWhenClosed) {
  auto ticket = join("dead", "one");
  EXPECT_FALSE(rt.run(ticket.settled_within(50ms, {})));
  async::CancelSignal gone;
  auto waiting = rt.start(ticket.settled_within(60s, gone.token()));
  gone.cancel();
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(waiting.get());
  auto closing = rt.start(ticket.settled_within(60s, {}));
  waits->close();
  ASSERT_EQ(closing.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(closing.get());
  EXPECT_EQ(runs.live(), 0u);
  EXPECT_TRUE(rt.run(join("later", "one").settled_within(60s, {}))) << "a wait after the close waits";
}

}  // namespace
}  // namespace corvanta
