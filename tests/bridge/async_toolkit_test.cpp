/*
 * Exercises the coroutine tools on real threads: semaphore, watch channel, time limits, task sets
 * and the blocking pool. A typical test starts a coroutine on Runtime, polls with eventually until
 * it is seen to be queued or begun, then acts from the test thread and reads the future. Sleeps of
 * an hour stand for work that must be ended by a token, so a broken cancel shows up as a hang or a
 * failed check. Objects that coroutines use by reference must outlive them, which is why several
 * tests wait for a last mark before returning.
 */
#include <utility>  // before Asio (g++ 12)

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "async/blocking.hpp"
#include "async/cancel.hpp"
#include "async/semaphore.hpp"
#include "async/task_set.hpp"
#include "async/timeout.hpp"
#include "async/watch.hpp"
#include "async_harness.hpp"

namespace corvanta::async {
namespace {

using boost::asio::awaitable;
using corvanta::testing::eventually;
using corvanta::testing::Runtime;
using namespace std::chrono_literals;

// The pointer is taken by value so that the coroutine frame keeps the semaphore alive while it
// waits.
awaitable<Result<Permit, AcquireError>> take(std::shared_ptr<Semaphore> s, CancelToken t = {}) {
  co_return co_await s->acquire(t);
}

TEST(Semaphore, ServesWaitersInArrivalOrderAndNeverLetsAFreePermitJumpTheQueue) {
  Runtime rt(4);
  auto sem = Semaphore::create(1);
  auto first = sem->try_acquire();
  ASSERT_TRUE(first);
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::future<void>> done;
  for (int i = 0; i < 6; ++i) {
    // The closure captures nothing and gets its data as parameters, which are copied into the
    // frame. Captures would die with this temporary closure, before the coroutine runs.
    done.push_back(rt.start([](std::shared_ptr<Semaphore> s, int i, std::mutex& mu,
                               std::vector<int>& order) -> awaitable<void> {
      auto p = co_await s->acquire();
      if (!p) throw std::runtime_error("acquire failed");
      // The permit in p is held while the number is stored, so the next waiter cannot get in
      // between and the list shows the order of granting.
      std::lock_guard lock(mu);
      order.push_back(i);
    }(sem, i, mu, order)));
    // Each waiter must be queued before the next starts, or the four threads could change the
    // order of arrival.
    ASSERT_TRUE(eventually([&] { return sem->waiting() == static_cast<std::size_t>(i + 1); }));
  }
  EXPECT_FALSE(sem->try_acquire()) << "a permit must not go around the queue";
  first->release();
  for (auto& d : done) d.get();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  // A future is ready only after its coroutine's locals are destroyed, so the last permit is
  // already back.
  EXPECT_EQ(sem->available(), 1u);
}

TEST(Semaphore, CloseFailsWaitersAndLaterRequestsButHeldPermitsStayValid) {
  Runtime rt;
  auto sem = Semaphore::create(1);
  auto held = sem->try_acquire();
  auto waiter = rt.start(take(sem));
  ASSERT_TRUE(eventually([&] { return sem->waiting() == 1; }));
  sem->close();
  auto r = waiter.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), AcquireError::closed);
  auto later = rt.run(take(sem));
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error(), AcquireError::closed);
  EXPECT_FALSE(sem->try_acquire());
  // A permit returned after the close is still counted as available, though try_acquire hands out
  // none.
  held->release();
  EXPECT_EQ(sem->available(), 1u);
}

TEST(Semaphore, ARaisedTokenTakesTheWaiterOutOfTheQueue) {
  Runtime rt;
  auto sem = Semaphore::create(1);
  auto held = sem->try_acquire();
  CancelSignal give_up;
  auto leaving = rt.start(take(sem, give_up.token()));
  ASSERT_TRUE(eventually([&] { return sem->waiting() == 1; }));
  // This one must queue behind the waiter that leaves. If the cancelled entry stayed at the front,
  // the released permit would go to it and this wait would not end.
  auto staying = rt.start(take(sem));
  ASSERT_TRUE(eventually([&] { return sem->waiting() == 2; }));
  give_up.cancel();
  auto r = leaving.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), AcquireError::cancelled);
  EXPECT_EQ(sem->waiting(), 1u);
  held->release();
  auto s = staying.get();
  EXPECT_TRUE(s.ok()) << "the permit goes to the waiter that stayed";
  // Already raised: fails at once.
  auto again = rt.run(take(sem, give_up.token()));
  EXPECT_FALSE(again.ok());
}

TEST(Watch, ChangedWakesOnSendCoalescesAndEndsWhenTheSenderGoes) {
  Runtime rt;
  auto sender = std::make_unique<WatchSender<int>>(0);
  auto rx = sender->subscribe();
  // The value given at construction counts as already seen.
  EXPECT_FALSE(rx.has_changed());
  auto woke = rt.start([](WatchReceiver<int>& rx) -> awaitable<int> {
    if (!co_await rx.changed()) co_return -1;
    co_return rx.borrow();
  }(rx));
  // The waiter may or may not be parked yet: either way it sees the value.
  sender->send(7);
  EXPECT_EQ(woke.get(), 7);

  sender->send(8);
  sender->send(9);
  EXPECT_TRUE(rt.run(rx.changed()));
  EXPECT_EQ(rx.borrow(), 9);
  EXPECT_FALSE(rx.has_changed()) << "two sends before a wait count as one change";

  // The value is 9 already, so nothing is sent and no receiver is woken.
  EXPECT_FALSE(sender->send_if_changed(9));
  EXPECT_FALSE(rx.has_changed());
  EXPECT_TRUE(sender->send_if_changed(10));
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(rx.borrow_and_update(), 10);

  // Nothing new is sent after the 10 was marked as seen, so only the loss of the sender can end
  // this wait, and it reports false.
  auto ended = rt.start(rx.changed());
  sender.reset();
  EXPECT_FALSE(ended.get());
}

TEST(Watch, AParkedReceiverWakesOnSendFromAnotherThreadAndOnCancel) {
  Runtime rt(3);
  WatchSender<std::string> sender("a");
  auto rx = sender.subscribe();
  std::atomic<bool> entered{false};
  auto woke = rt.start(
      [](WatchReceiver<std::string> rx, std::atomic<bool>& entered) -> awaitable<std::string> {
        entered = true;
        co_await rx.changed();
        co_return rx.borrow();
      }(rx, entered));
  ASSERT_TRUE(eventually([&] { return entered.load(); }));
  std::thread([&] { sender.send("b"); }).join();
  EXPECT_EQ(woke.get(), "b");

  // This copy of the receiver has not seen "b" yet.
  EXPECT_TRUE(rx.has_changed());
  // Marks "b" as seen. Otherwise the next changed() would return true at once and the cancel would
  // prove nothing.
  rx.borrow_and_update();
  CancelSignal stop;
  auto cancelled = rt.start(rx.changed(stop.token()));
  stop.cancel();
  EXPECT_FALSE(cancelled.get());
}

// sleep_for answers true after the full time and false when its token cut it short.
TEST(TimeLimit, SleepEndsEarlyOnCancelAndWithTimeoutStopsTheLoser) {
  Runtime rt;
  EXPECT_TRUE(rt.run(sleep_for(1ms)));
  CancelSignal stop;
  auto sleeping = rt.start(sleep_for(std::chrono::hours(1), stop.token()));
  stop.cancel();
  EXPECT_FALSE(sleeping.get());

  // The operation finishes first: its value.
  auto quick = rt.run(
      with_timeout(std::chrono::hours(1), [](CancelToken) -> awaitable<int> { co_return 5; }));
  EXPECT_EQ(quick, std::optional<int>(5));

  // The limit passes first: empty, and the operation is told to stop.
  std::atomic<bool> op_saw_stop{false};
  auto slow = rt.run(with_timeout(10ms, [&](CancelToken t) -> awaitable<int> {
    bool slept = co_await sleep_for(std::chrono::hours(1), t);
    // Stays false if the sleep ran its full hour, so true proves that the time limit raised the
    // token.
    op_saw_stop = !slept;
    co_return 1;
  }));
  EXPECT_FALSE(slow.has_value());
  // Polled because the caller may get its empty result before the operation has noticed the stop.
  // The wait also keeps the flag alive until it has been written.
  EXPECT_TRUE(eventually([&] { return op_saw_stop.load(); }));

  // A fault of the operation reaches the caller.
  EXPECT_THROW(rt.run(with_timeout(std::chrono::hours(1),
                                   [](CancelToken) -> awaitable<int> {
                                     throw std::runtime_error("boom");
                                     // Not reached, but it makes the lambda a coroutine, so the
                                     // fault is thrown when awaited and not when called.
                                     co_return 0;
                                   })),
               std::runtime_error);
}

// Atomic because a runtime thread sets the marks while the test thread polls them.
struct SleepMarks {
  std::atomic<bool> began{false}, ended{false};
};

awaitable<int> after_sleep(CancelToken stop, SleepMarks& marks) {
  marks.began = true;
  (void)co_await sleep_for(std::chrono::hours(1), stop);
  marks.ended = true;
  co_return 7;
}

awaitable<int> throws_at_once() {
  throw std::runtime_error("boom");
  // Needed to make this a coroutine, though the throw comes first.
  co_return 0;
}

TEST(TimeLimit, UnlessCancelledEndsAtTheTokenAndLeavesTheOperationToRunOn) {
  Runtime rt;
  // The operation finishes first: its value.
  CancelSignal never;
  CancelSignal quick;
  // Raised beforehand so that the operation's hour of sleep ends at once and it wins with 7.
  quick.cancel();
  SleepMarks first;
  EXPECT_EQ(rt.run(unless_cancelled(never.token(), after_sleep(quick.token(), first))), std::optional<int>(7));
  EXPECT_TRUE(first.ended.load());

  // The token is raised first: empty at once, though the operation still runs.
  CancelSignal abandon, release;
  SleepMarks second;
  auto waiting = rt.start(unless_cancelled(abandon.token(), after_sleep(release.token(), second)));
  ASSERT_TRUE(eventually([&] { return second.began.load(); }));
  abandon.cancel();
  // The bound turns a wait that ignores the token into a failure after ten seconds instead of an
  // hour.
  EXPECT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(waiting.get().has_value());
  EXPECT_FALSE(second.ended.load());
  // The abandoned operation still writes to second, so it has to be released and seen to end
  // before the test returns.
  release.cancel();
  EXPECT_TRUE(eventually([&] { return second.ended.load(); }));

  // Raised before: the operation never starts.
  SleepMarks third;
  // The call to after_sleep only creates the coroutine. Its body runs when awaited, so with the
  // token already raised began stays false.
  EXPECT_FALSE(rt.run(unless_cancelled(abandon.token(), after_sleep(never.token(), third))).has_value());
  EXPECT_FALSE(third.began.load());

  // A fault of the operation reaches the caller.
  EXPECT_THROW(rt.run(unless_cancelled(never.token(), throws_at_once())), std::runtime_error);
}

TEST(Tasks, StopAllEndsEveryTaskAndJoinAllWaitsForThem) {
  Runtime rt(3);
  TaskSet set;
  std::atomic<int> ended{0};
  for (int i = 0; i < 4; ++i) {
    set.spawn(rt.executor(), [&ended](CancelToken t) -> awaitable<void> {
      // Only a raised token makes sleep_for return false, so a task leaves the loop through
      // stop_all alone.
      while (co_await sleep_for(std::chrono::hours(1), t)) {
      }
      ++ended;
    });
  }
  EXPECT_EQ(set.size(), 4u);
  set.stop_all();
  // Joining before the count is read is what makes it exact: stop_all only asks the tasks to end.
  // Joined tasks also leave the set, so its size drops to 0.
  rt.run(set.join_all());
  EXPECT_EQ(ended.load(), 4);
  EXPECT_EQ(set.size(), 0u);

  // One task: stop, then join; joining an ended task returns at once.
  Task task =
      spawn_task(rt.executor(), [](CancelToken t) -> awaitable<void> { co_await t.wait(); });
  EXPECT_FALSE(task.finished());
  task.stop();
  rt.run(task.join());
  EXPECT_TRUE(task.finished());
  rt.run(task.join());
}

TEST(Blocking, RunsOnThePoolReleasesTheFunctionThereAndResumesOnTheCaller) {
  Runtime rt;
  BlockingPool pool(2);
  // Records the thread on which the last reference goes away, and so where the function object is
  // destroyed.
  struct Tracker {
    std::atomic<std::thread::id>* where = nullptr;
    ~Tracker() {
      if (where) *where = std::this_thread::get_id();
    }
  };
  std::atomic<std::thread::id> ran_on{}, dropped_on{};
  auto result = rt.run([](BlockingPool& pool, std::atomic<std::thread::id>& ran_on,
                          std::atomic<std::thread::id>& dropped_on) -> awaitable<int> {
    auto caller = co_await boost::asio::this_coro::executor;
    // Named: g++ 12 destroys a closure temporary of a co_await expression twice.
    auto tracker = std::make_shared<Tracker>();
    tracker->where = &dropped_on;
    // The tracker is moved in. A copy left in this coroutine would keep it alive, and the check
    // after the wait would throw.
    auto work = [&ran_on, t = std::move(tracker)]() mutable {
      ran_on = std::this_thread::get_id();
      return 42;
    };
    int v = co_await run_blocking(pool, std::move(work));
    // target gives null when the executor is of another type. The test then asks whether this
    // thread is running the io_context, which a pool thread is not.
    auto* io_ex = caller.target<boost::asio::io_context::executor_type>();
    if (!io_ex || !io_ex->running_in_this_thread()) throw std::runtime_error("resumed elsewhere");
    // A default id means the destructor has not run, so the function must be gone before the
    // caller resumes.
    if (dropped_on.load() == std::thread::id{}) throw std::runtime_error("function still alive");
    co_return v;
  }(pool, ran_on, dropped_on));
  EXPECT_EQ(result, 42);
  EXPECT_EQ(ran_on.load(), dropped_on.load());

  // A fault on the pool thread is carried back and thrown to the caller.
  EXPECT_THROW(rt.run(run_blocking(pool, []() -> int { throw std::runtime_error("x"); })),
               std::runtime_error);
  pool.join();
}

}  // namespace
}  // namespace corvanta::async
