/*
 * Runs coroutines as background tasks that can be stopped, joined and tracked as a set. spawn_task
 * wraps the body so that its end, by return or by exception, runs on_end and then wakes the
 * joiners through TaskState. TaskSet uses on_end to remove its own entry, so its map holds the
 * tasks that have not ended. Stopping only raises the task's token; the body has to react to it
 * and return.
 */
#include "async/task_set.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <exception>

#include "async/parked_handler.hpp"

namespace corvanta::async {

namespace detail {
struct TaskState {
  CancelSignal stop;
  std::mutex mu;
  bool finished = false;
  std::vector<ParkedHandler<>> joiners;

  void mark_finished() {
    std::vector<ParkedHandler<>> woken;
    {
      std::lock_guard lock(mu);
      finished = true;
      // Swapped under the same lock that sets finished, so a concurrent join either sees the flag
      // or has its handler woken here.
      woken.swap(joiners);
    }
    for (auto& j : woken) j.complete();
  }
};
}  // namespace detail

void Task::stop() const {
  if (state_) state_->stop.cancel();
}

bool Task::finished() const {
  // An empty Task counts as finished, and join returns at once for it.
  if (!state_) return true;
  std::lock_guard lock(state_->mu);
  return state_->finished;
}

boost::asio::awaitable<void> Task::join() const {
  auto state = state_;
  if (!state) co_return;
  auto initiate = [state](auto handler) {
    detail::ParkedHandler<> parked(std::move(handler));
    std::unique_lock lock(state->mu);
    if (state->finished) {
      lock.unlock();
      parked.complete();
    } else {
      state->joiners.push_back(std::move(parked));
    }
  };
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
      std::move(initiate), boost::asio::use_awaitable);
}

Task spawn_task(const boost::asio::any_io_executor& ex, TaskBody body,
                std::function<void()> on_end) {
  auto state = std::make_shared<detail::TaskState>();
  boost::asio::co_spawn(
      ex,
      [state, body = std::move(body),
       on_end = std::move(on_end)]() mutable -> boost::asio::awaitable<void> {
        try {
          co_await body(state->stop.token());
        } catch (const std::exception& e) {
          // The exception ends here, so join completes normally for a failed task too.
          std::fprintf(stderr, "[corvanta] task failed: %s\n", e.what());
        } catch (...) {
          std::fprintf(stderr, "[corvanta] task failed\n");
        }
        // Destroys what the body captured before anyone is told that the task has ended.
        body = nullptr;
        // Must come before mark_finished: join_all picks the first entry again after each join and
        // would keep finding a finished task still in the map.
        if (on_end) on_end();
        state->mark_finished();
      },
      boost::asio::detached);
  return Task(state);
}

TaskSet::TaskSet() : shared_(std::make_shared<Shared>()) {}

void TaskSet::spawn(const boost::asio::any_io_executor& ex, TaskBody body) {
  // Weak, so a running task does not keep the set's state alive; once that is gone, the removal
  // does nothing.
  std::weak_ptr<Shared> weak = shared_;
  // Held while spawning: the task's own removal (on_end) waits for the entry.
  std::lock_guard lock(shared_->mu);
  std::uint64_t id = shared_->next_id++;
  Task task = spawn_task(ex, std::move(body), [weak, id]() {
    if (auto s = weak.lock()) {
      Task gone;
      std::lock_guard lock(s->mu);
      auto it = s->running.find(id);
      if (it != s->running.end()) {
        gone = std::move(it->second);
        s->running.erase(it);
      }
    }
  });
  // Were this entry added after the task's own removal had run, nothing would ever take it out and
  // join_all would not end.
  shared_->running.emplace(id, std::move(task));
}

void TaskSet::stop_all() const {
  std::vector<Task> tasks;
  {
    std::lock_guard lock(shared_->mu);
    for (auto& [id, t] : shared_->running) tasks.push_back(t);
  }
  // Called without the lock, because stop runs cancel callbacks on this thread and they may use
  // the set.
  for (auto& t : tasks) t.stop();
}

std::size_t TaskSet::size() const {
  std::lock_guard lock(shared_->mu);
  return shared_->running.size();
}

boost::asio::awaitable<void> TaskSet::join_all() const {
  for (;;) {
    Task next;
    {
      std::lock_guard lock(shared_->mu);
      if (shared_->running.empty()) co_return;
      // A copy, so the lock is not held across the co_await. Tasks spawned meanwhile are waited
      // for as well, and a task of this set that awaits join_all would wait for itself.
      next = shared_->running.begin()->second;
    }
    co_await next.join();
  }
}

}  // namespace corvanta::async
