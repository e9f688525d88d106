#pragma once
// A small runtime for tests: an io_context on a few threads, and a way to
// run a coroutine to its end from the test thread.
#include <utility>  // before Asio (g++ 12)

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace corvanta::testing {

class Runtime {
 public:
  explicit Runtime(int threads = 2) : work_(boost::asio::make_work_guard(io_)) {
    for (int i = 0; i < threads; ++i)
      threads_.emplace_back([this] {
        io_.run();
        std::lock_guard lock(mu_);
        ++ended_;
        ended_cv_.notify_all();
      });
  }
  ~Runtime() {
    // Tasks told to stop just before the end still have a few handlers to
    // run; cutting them off leaves their frames parked, held by their own
    // waits (a leak report). A task that never ends is cut at the bound.
    drain(std::chrono::seconds(5));
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }

  // Starts the coroutine; its result arrives in the future.
  template <class T>
  std::future<T> start(boost::asio::awaitable<T> op) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    boost::asio::co_spawn(
        io_,
        [promise, op = std::move(op)]() mutable -> boost::asio::awaitable<void> {
          try {
            if constexpr (std::is_void_v<T>) {
              co_await std::move(op);
              promise->set_value();
            } else {
              promise->set_value(co_await std::move(op));
            }
          } catch (...) {
            promise->set_exception(std::current_exception());
          }
        },
        boost::asio::detached);
    return future;
  }
  template <class T>
  T run(boost::asio::awaitable<T> op) {
    return start(std::move(op)).get();
  }

 private:
  // Lets every queued handler and counted wait finish, for at most `limit`;
  // true when the runtime ran out of work. Nothing new runs after it.
  bool drain(std::chrono::milliseconds limit) {
    work_.reset();
    std::unique_lock lock(mu_);
    return ended_cv_.wait_for(lock, limit, [&] { return ended_ == threads_.size(); });
  }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::condition_variable ended_cv_;
  std::size_t ended_ = 0;
};

// Polls cond until it holds, for at most ten seconds.
template <class Cond>
bool eventually(Cond cond) {
  for (int i = 0; i < 10000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return cond();
}

}  // namespace corvanta::testing
