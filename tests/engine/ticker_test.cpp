// The tick thread: regular hooks once a period, urgent hooks early on a nudge.
#include <gtest/gtest.h>

#include <utility>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/seed_session.hpp"
#include "threads/ticker.hpp"

namespace cv::engine {
namespace {

TEST(Ticker, ANudgeRunsOnlyTheUrgentHooksBeforeThePeriodEnds) {
  Ticker ticker(lt::session_handle{}, std::chrono::hours(1));
  std::atomic<int> regular{0}, urgent{0};
  ticker.add([&] { ++regular; });
  ticker.add_urgent([&] { ++urgent; });
  std::thread thread([&] { ticker.run(); });

  ticker.nudge();
  EXPECT_TRUE(cv::test_support::wait_until([&] { return urgent.load() == 1; },
                                           std::chrono::seconds(10)));
  // Nudges while the last run is recent are kept, not lost.
  ticker.nudge();
  ticker.nudge();
  EXPECT_TRUE(cv::test_support::wait_until([&] { return urgent.load() >= 2; },
                                           std::chrono::seconds(10)));
  EXPECT_EQ(regular.load(), 0);

  ticker.stop();
  thread.join();
  EXPECT_EQ(regular.load(), 0);
}

}  // namespace
}  // namespace cv::engine
