#pragma once
// Stoppable tasks. A task is a coroutine given a CancelToken; stop() raises
// that token and the task ends at its next wait that takes the token (Boost
// 1.74 coroutines cannot be torn down from outside). join() waits for the
// end. A TaskSet holds many such tasks and stops or joins them together.
#include <utility>  // before Asio (g++ 12)

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "async/cancel.hpp"

namespace corvanta::async {

using TaskBody = std::function<boost::asio::awaitable<void>(CancelToken)>;

namespace detail {
struct TaskState;
}

class Task {
 public:
  Task() = default;
  // Asks the task to end; it does at its next cancellable wait.
  void stop() const;
  bool finished() const;
  // Completes once the task has ended (at once for an empty handle).
  boost::asio::awaitable<void> join() const;
  explicit operator bool() const { return state_ != nullptr; }

 private:
  friend Task spawn_task(const boost::asio::any_io_executor&, TaskBody, std::function<void()>);
  explicit Task(std::shared_ptr<detail::TaskState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::TaskState> state_;
};

// Starts body on ex. A fault escaping the body ends the task and is written
// to the error stream. on_end (optional) runs once after the end.
Task spawn_task(const boost::asio::any_io_executor& ex, TaskBody body,
                std::function<void()> on_end = {});

class TaskSet {
 public:
  TaskSet();
  void spawn(const boost::asio::any_io_executor& ex, TaskBody body);
  // Stops every task running now.
  void stop_all() const;
  // Tasks not yet ended.
  std::size_t size() const;
  // Completes once every task (also those spawned while waiting) has ended.
  boost::asio::awaitable<void> join_all() const;

 private:
  struct Shared {
    std::mutex mu;
    std::uint64_t next_id = 1;
    std::map<std::uint64_t, Task> running;
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace corvanta::async
