// The lookup pool: a fixed number of workers however many lookups come, a
// bounded queue that refuses the rest at once, and callers that give up.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "net/mux_test_support.hpp"
#include "net_guard/resolver.hpp"

namespace corvanta::net_guard {
namespace {

// A lookup that waits inside until the test opens the gate.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> inside{0}, max_inside{0}, calls{0};

  Result<AddressList, ResolveError> lookup(const std::string&) {
    ++calls;
    int now = ++inside;
    int seen = max_inside.load();
    while (now > seen && !max_inside.compare_exchange_weak(seen, now)) {}
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return open; });
    --inside;
    return AddressList{boost::asio::ip::make_address("127.0.0.1")};
  }
  void release() {
    {
      std::lock_guard lock(m);
      open = true;
    }
    cv.notify_all();
  }
};

TEST(BlockingLookupPool, FixedWorkersBoundedQueueAndRefusals) {
  Gate gate;
  BlockingLookupPool pool([&](const std::string& h) { return gate.lookup(h); }, 2, 3);
  std::atomic<int> ok{0}, busy{0}, other{0};
  std::vector<std::thread> callers;
  auto call = [&] {
    auto r = pool.lookup("host", std::chrono::minutes(1));
    if (r)
      ++ok;
    else if (r.error().message == "DNS resolver busy for host")
      ++busy;
    else
      ++other;
  };
  for (int i = 0; i < 2; ++i) callers.emplace_back(call);
  ASSERT_TRUE(mux::test::wait_for([&] { return gate.inside == 2; }));
  // Both workers hang: three more wait in the queue, the other fifteen are refused.
  for (int i = 0; i < 18; ++i) callers.emplace_back(call);
  ASSERT_TRUE(mux::test::wait_for([&] { return busy == 15; }));
  gate.release();
  for (auto& t : callers) t.join();
  EXPECT_EQ(ok, 5);
  EXPECT_EQ(other, 0);
  EXPECT_EQ(gate.max_inside, 2);
  EXPECT_EQ(gate.calls, 5);
}

TEST(BlockingLookupPool, ACallerThatGivesUpLeavesItsJobBehind) {
  Gate gate;
  BlockingLookupPool pool([&](const std::string& h) { return gate.lookup(h); }, 1, 4);
  std::thread first([&] { EXPECT_TRUE(pool.lookup("a", std::chrono::minutes(1))); });
  ASSERT_TRUE(mux::test::wait_for([&] { return gate.inside == 1; }));
  // Queued behind the hanging one: it times out and is never looked up.
  auto late = pool.lookup("b", std::chrono::milliseconds(1));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, ResolveError::Kind::TimedOut);
  EXPECT_EQ(late.error().message, "DNS resolution timed out for b");
  gate.release();
  first.join();
  EXPECT_TRUE(pool.lookup("c", std::chrono::minutes(1)));
  EXPECT_EQ(gate.calls, 2) << "the abandoned job was skipped";
}

TEST(BlockingLookupPool, SystemLookupResolvesLocalhost) {
  auto r = system_lookup()->lookup("localhost");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(r->empty());
}

}  // namespace
}  // namespace corvanta::net_guard
