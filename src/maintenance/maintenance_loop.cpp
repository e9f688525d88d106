/*
 * Runs a maintenance pass each period until told to stop. spawn_maintenance_loop starts
 * engine_maintenance_loop as a task and returns a handle with two ways to end it: the watched stop
 * value and the task's own stop. Between passes the loop sleeps in wait_tick_or_change, which
 * reports which of deadline, value change or end came first. stop_maintenance uses both ways and
 * then joins.
 */
#include "maintenance/maintenance_loop.hpp"

#include <boost/asio/this_coro.hpp>

#include "async/timeout.hpp"
#include "lib/clock.hpp"
#include "maintenance/maintenance_pass.hpp"

namespace corvanta {
namespace {

using boost::asio::awaitable;
using Clock = std::chrono::steady_clock;

enum class Wake { tick, stop_changed, ended };

// Waits for the deadline or a change of the stop value; `ended` when the
// task was stopped or every sender is gone.
awaitable<Wake> wait_tick_or_change(std::shared_ptr<async::WatchReceiver<bool>> stop_rx,
                                    Clock::time_point deadline, async::CancelToken task_stop) {
  if (task_stop.cancelled()) co_return Wake::ended;
  const auto remaining = deadline - Clock::now();
  // A deadline already reached gives a tick without waiting.
  if (remaining <= Clock::duration::zero()) co_return Wake::tick;
  auto wait_change = [stop_rx, task_stop](async::CancelToken timed_out) -> awaitable<bool> {
    // changed() takes one token, so the timeout and the task's stop are merged into one signal.
    async::CancelSignal either;
    auto on_timeout = timed_out.on_cancel([either] { either.cancel(); });
    auto on_stop = task_stop.on_cancel([either] { either.cancel(); });
    co_return co_await stop_rx->changed(either.token());
  };
  auto changed = co_await async::with_timeout(remaining, std::move(wait_change));
  // An empty result means the time ran out; otherwise it holds what changed() returned.
  if (!changed) co_return Wake::tick;
  co_return *changed ? Wake::stop_changed : Wake::ended;
}

// The next deadline after `deadline` that lies in the future: missed
// periods are skipped, not made up.
Clock::time_point next_deadline(Clock::time_point deadline, Clock::duration period) {
  deadline += period;
  const auto now = Clock::now();
  if (deadline <= now) {
    // Rounds up to a deadline strictly after now. With a period of 15 s, a deadline of 100 s and
    // now at 137 s, 115 is past, missed is 22 / 15 + 1 = 2, and the result is 145.
    const auto missed = (now - deadline) / period + 1;
    deadline += missed * period;
  }
  return deadline;
}

awaitable<void> engine_maintenance_loop(SharedAppState app,
                                        std::shared_ptr<async::WatchReceiver<bool>> stop_rx,
                                        MaintenanceOptions options, async::CancelToken task_stop) {
  // next_deadline divides by the period, so it must be positive.
  if (options.period <= Clock::duration::zero()) options.period = std::chrono::seconds(15);
  auto clock = options.clock ? options.clock : [] { return now_ms(); };
  if (stop_rx->borrow_and_update()) co_return;
  auto deadline = Clock::now() + options.period;
  for (;;) {
    const Wake wake = co_await wait_tick_or_change(stop_rx, deadline, task_stop);
    if (wake == Wake::ended) co_return;
    if (wake == Wake::stop_changed) {
      if (stop_rx->borrow_and_update()) co_return;
      // The value changed but is not true: wait again for the same deadline, so the pass is not
      // put off.
      continue;
    }
    co_await maintenance::maintenance_pass(app, clock(), options, task_stop);
    if (task_stop.cancelled()) co_return;
    deadline = next_deadline(deadline, options.period);
  }
}

}  // namespace

MaintenanceHandle spawn_maintenance_loop(SharedAppState app) {
  return spawn_maintenance_loop(std::move(app), MaintenanceOptions{});
}

MaintenanceHandle spawn_maintenance_loop(SharedAppState app, MaintenanceOptions options) {
  MaintenanceHandle handle;
  handle.stop = std::make_shared<async::WatchSender<bool>>(false);
  if (!app || !app->ops || !app->ops->runtime) return handle;
  auto stop_rx = std::make_shared<async::WatchReceiver<bool>>(handle.stop->subscribe());
  // Taken before `app` is moved into the body below.
  auto runtime = app->ops->runtime;
  auto body = [app = std::move(app), stop_rx, options = std::move(options)](
                  async::CancelToken task_stop) {
    // The loop takes its arguments by value, so its coroutine frame owns them apart from this
    // closure.
    return engine_maintenance_loop(app, stop_rx, options, std::move(task_stop));
  };
  handle.task = async::spawn_task(runtime, std::move(body));
  return handle;
}

boost::asio::awaitable<void> stop_maintenance(MaintenanceHandle& handle) {
  // The value goes first, then the task's stop, which also reaches a pass in progress through its
  // token.
  if (handle.stop) handle.stop->send(true);
  handle.task.stop();
  auto task = handle.task;
  co_await task.join();
}

}  // namespace corvanta
