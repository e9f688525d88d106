#pragma once
// Time limits: a cancellable sleep, with_timeout, which races an operation
// against a deadline, and unless_cancelled, which races it against a token.
// Boost 1.74 coroutines cannot be torn down from outside, so an operation
// that loses the race is left to finish on its own (with_timeout raises its
// token first); its result is dropped.
#include <utility>  // before Asio (g++ 12)

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>

#include "async/cancel.hpp"
#include "async/parked_handler.hpp"

namespace corvanta::async {

namespace detail {
// The first of several racers to finish hands its value to the one waiter.
template <class T>
class FirstOf {
 public:
  bool finish(T value) {
    std::unique_lock lock(mu_);
    if (done_) return false;
    done_ = true;
    if (waiter_) {
      auto w = std::move(waiter_);
      lock.unlock();
      w.complete(std::move(value));
    } else {
      early_.emplace(std::move(value));
    }
    return true;
  }
  boost::asio::awaitable<T> wait() {
    auto initiate = [this](auto handler) {
      ParkedHandler<T> parked(std::move(handler));
      std::unique_lock lock(mu_);
      if (early_) {
        T v = std::move(*early_);
        early_.reset();
        lock.unlock();
        parked.complete(std::move(v));
      } else {
        waiter_ = std::move(parked);
      }
    };
    co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(T)>(
        std::move(initiate), boost::asio::use_awaitable);
  }

 private:
  std::mutex mu_;
  bool done_ = false;
  std::optional<T> early_;
  ParkedHandler<T> waiter_;
};

// A timer whose only later touch (cancel) goes through its strand, so any
// thread may cancel it.
struct RaceTimer {
  explicit RaceTimer(const boost::asio::any_io_executor& ex)
      : strand(boost::asio::make_strand(ex)), timer(strand) {}
  void cancel_from_anywhere(std::shared_ptr<RaceTimer> self) {
    boost::asio::post(strand, [self]() { self->timer.cancel(); });
  }
  boost::asio::strand<boost::asio::any_io_executor> strand;
  boost::asio::steady_timer timer;
};
}  // namespace detail

// Sleeps for `d`; true when the time passed, false when the token was
// raised first (the sleep then ends at once).
inline boost::asio::awaitable<bool> sleep_for(std::chrono::steady_clock::duration d,
                                              CancelToken cancel = {}) {
  auto ex = co_await boost::asio::this_coro::executor;
  if (cancel.cancelled()) co_return false;
  auto timer = std::make_shared<detail::RaceTimer>(ex);
  auto first = std::make_shared<detail::FirstOf<bool>>();
  timer->timer.expires_after(d);
  timer->timer.async_wait([first](boost::system::error_code) { first->finish(true); });
  CancelRegistration registration = cancel.on_cancel([first, timer]() {
    if (first->finish(false)) timer->cancel_from_anywhere(timer);
  });
  co_return co_await first->wait();
}

// Runs op(token) and waits at most `limit` for it. Empty when the limit
// passed first: the token given to op is then raised and op runs on to its
// own end in the background. A fault thrown by op is thrown here.
template <class Op, class A = std::invoke_result_t<Op&, CancelToken>,
          class T = typename A::value_type>
boost::asio::awaitable<std::optional<T>> with_timeout(std::chrono::steady_clock::duration limit,
                                                      Op op) {
  static_assert(!std::is_void_v<T>, "with_timeout needs an operation with a value");
  struct Outcome {
    std::optional<T> value;
    std::exception_ptr fault;
  };
  auto ex = co_await boost::asio::this_coro::executor;
  CancelSignal stop;
  auto first = std::make_shared<detail::FirstOf<Outcome>>();
  auto timer = std::make_shared<detail::RaceTimer>(ex);
  timer->timer.expires_after(limit);
  timer->timer.async_wait([first, stop](boost::system::error_code ec) {
    if (ec) return;
    if (first->finish(Outcome{})) stop.cancel();
  });
  boost::asio::co_spawn(
      ex,
      [op = std::move(op), token = stop.token(), first,
       timer]() mutable -> boost::asio::awaitable<void> {
        Outcome out;
        try {
          out.value.emplace(co_await op(token));
        } catch (...) {
          out.fault = std::current_exception();
        }
        if (first->finish(std::move(out))) timer->cancel_from_anywhere(timer);
      },
      boost::asio::detached);
  Outcome out = co_await first->wait();
  if (out.fault) std::rethrow_exception(out.fault);
  co_return std::move(out.value);
}

// with_timeout for an operation that takes no token.
template <class T>
boost::asio::awaitable<std::optional<T>> with_timeout(std::chrono::steady_clock::duration limit,
                                                      boost::asio::awaitable<T> op) {
  auto shared = std::make_shared<boost::asio::awaitable<T>>(std::move(op));
  // Named: g++ 12 destroys a closure temporary of a co_await expression twice.
  auto run = [shared](CancelToken) { return std::move(*shared); };
  co_return co_await with_timeout(limit, std::move(run));
}

// Waits for `op` until `cancel` is raised: empty then, at once, and op runs
// on to its own end in the background, its result dropped. A fault thrown
// by op is thrown here.
template <class T>
boost::asio::awaitable<std::optional<T>> unless_cancelled(CancelToken cancel, boost::asio::awaitable<T> op) {
  struct Outcome {
    std::optional<T> value;
    std::exception_ptr fault;
  };
  if (cancel.cancelled()) co_return std::nullopt;
  auto ex = co_await boost::asio::this_coro::executor;
  auto first = std::make_shared<detail::FirstOf<Outcome>>();
  auto shared = std::make_shared<boost::asio::awaitable<T>>(std::move(op));
  boost::asio::co_spawn(
      ex,
      [shared, first]() -> boost::asio::awaitable<void> {
        Outcome out;
        try {
          out.value.emplace(co_await std::move(*shared));
        } catch (...) {
          out.fault = std::current_exception();
        }
        first->finish(std::move(out));
      },
      boost::asio::detached);
  CancelRegistration registration = cancel.on_cancel([first]() { first->finish(Outcome{}); });
  Outcome out = co_await first->wait();
  if (out.fault) std::rethrow_exception(out.fault);
  co_return std::move(out.value);
}

}  // namespace corvanta::async
