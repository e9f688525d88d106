// The owner's first login after a start, beside a flood of wrong guesses:
// thirty client addresses each keep nine or ten wrong passwords going
// (below their own lockout), sending a refused one again after its
// Retry-After, so each holds as many checks under way as it may; the
// owner's first correct login, its stored password checked for real,
// still answers 200 within 2 s, over HTTP/1.1 and over HTTP/2.
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "e2e/e2e_world.hpp"

namespace cv::e2e {
namespace {

using namespace std::chrono_literals;
using login_clock = std::chrono::steady_clock;

constexpr int kGuessers = 30;
constexpr auto kOwnerBound = 2s;
const std::string kOwnerAuth = "Authorization: Basic YWRtaW46b3duZXItcGFzcw==";  // admin:owner-pass
const std::string kWrongAuth = "Authorization: Basic YWRtaW46YS13cm9uZy1ndWVzcw==";  // admin:a-wrong-guess

ts::HttpResponse status_call(const std::string& base, const std::string& auth, bool http2,
                             const std::string& from = "") {
  ts::HttpRequest r;
  r.url = base + "/api/status";
  r.headers = {auth};
  r.http2 = http2;
  r.from_address = from;
  return ts::http_request(r);
}

// The wait a refusal asks for; a second when it names none.
std::chrono::seconds retry_after(const ts::HttpResponse& r) {
  const auto text = r.header("retry-after");
  long seconds = 1;
  if (text) std::from_chars(text->data(), text->data() + text->size(), seconds);
  return std::chrono::seconds(std::max(seconds, 1L));
}

// Raised once; a guesser waits out a Retry-After on it.
class Stop {
 public:
  void raise() {
    {
      std::lock_guard lock(mu_);
      raised_ = true;
    }
    cv_.notify_all();
  }
  bool raised() {
    std::lock_guard lock(mu_);
    return raised_;
  }
  // false when raised first.
  bool wait_for(std::chrono::seconds d) {
    std::unique_lock lock(mu_);
    return !cv_.wait_for(lock, d, [this] { return raised_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool raised_ = false;
};

// The answers the guessers got, by address and status.
class Tally {
 public:
  void add(int guesser, long status) {
    std::lock_guard lock(mu_);
    ++by_guesser_[guesser][status];
    ++by_status_[status];
  }
  long of_status(long status) const {
    std::lock_guard lock(mu_);
    auto it = by_status_.find(status);
    return it == by_status_.end() ? 0 : it->second;
  }
  // Every guesser has had a guess checked (401) and one refused (429).
  bool every_guesser_checked_and_refused() const {
    std::lock_guard lock(mu_);
    if (by_guesser_.size() < static_cast<std::size_t>(kGuessers)) return false;
    for (const auto& [guesser, statuses] : by_guesser_)
      if (!statuses.contains(401) || !statuses.contains(429)) return false;
    return true;
  }
  std::string summary() const {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& [status, n] : by_status_) out += std::to_string(status) + ": " + std::to_string(n) + "; ";
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::map<int, std::map<long, long>> by_guesser_;
  std::map<long, long> by_status_;
};

TEST(OwnerLoginE2e, TheOwnersFirstLoginAnswersWithinTwoSecondsBesideThirtyGuessingAddresses) {
  ts::LoopbackRun run;
  {
    // A stored password: after a start it is known only by its verifier.
    ts::ServerProcess first(server_binary(), run);
    ASSERT_TRUE(first.started()) << first.output();
    const auto set = ts::http_post_json(first.base_url() + "/api/config",
                                        R"({"authPassword":"owner-pass","authPasswordOverridden":true})");
    ASSERT_EQ(set.status, 200) << set.body;
  }
  for (const bool http2 : {false, true}) {
    SCOPED_TRACE(http2 ? "HTTP/2" : "HTTP/1.1");
    auto server = std::make_unique<ts::ServerProcess>(server_binary(), run);
    ASSERT_TRUE(server->started()) << server->output();
    const std::string base = server->base_url();

    Stop stop;
    Tally tally;
    std::vector<std::thread> flood;
    struct StopFlood {
      ~StopFlood() {
        stop.raise();
        server.reset();  // ends the guesses still waiting
        for (auto& t : threads)
          if (t.joinable()) t.join();
      }
      Stop& stop;
      std::unique_ptr<ts::ServerProcess>& server;
      std::vector<std::thread>& threads;
    } stop_flood{stop, server, flood};
    for (int g = 0; g < kGuessers; ++g)
      for (int k = 0; k < 9 + g % 2; ++k)
        flood.emplace_back([&, g, from = "127.0.0." + std::to_string(2 + g)] {
          while (!stop.raised()) {
            const auto r = status_call(base, kWrongAuth, http2, from);
            tally.add(g, r.status);
            if (r.status == 429 && !stop.wait_for(retry_after(r))) return;
          }
        });
    // The flood in full swing: every address has had a guess checked and
    // one refused.
    ASSERT_TRUE(ts::wait_until([&] { return tally.every_guesser_checked_and_refused(); }, 60s)) << tally.summary();

    const long checked_before = tally.of_status(401);
    const auto began = login_clock::now();
    const auto owner = status_call(base, kOwnerAuth, http2);
    const auto took = login_clock::now() - began;
    EXPECT_EQ(owner.status, 200) << owner.body;
    EXPECT_EQ(owner.http2, http2);
    EXPECT_LE(took, kOwnerBound) << std::chrono::duration<double>(took).count() << " s; " << tally.summary();
    // The guesses went on being checked beside it.
    EXPECT_TRUE(ts::wait_until([&] { return tally.of_status(401) > checked_before + 1; })) << tally.summary();
  }
}

}  // namespace
}  // namespace cv::e2e
