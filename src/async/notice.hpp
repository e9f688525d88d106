#pragma once
// Notice: a wake-up that any thread may give, at any time, once. A wait ends
// when it is given (at once when it was given before), when its time passes
// or when its token is raised. For a waiter that must not hold a thread
// while some other component (a callback from a C library) may wake it.
#include <utility>  // before Asio (g++ 12)

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <memory>
#include <mutex>

#include "async/cancel.hpp"
#include "async/timeout.hpp"

namespace corvanta::async {

class Notice {
 public:
  void give() {
    std::shared_ptr<detail::FirstOf<bool>> waiter;
    {
      std::lock_guard lock(mu_);
      given_ = true;
      waiter = std::move(waiter_);
    }
    if (waiter) waiter->finish(true);
  }

  bool given() const {
    std::lock_guard lock(mu_);
    return given_;
  }

  // true when the notice was given; false when `limit` passed or the token
  // was raised first. One wait at a time.
  boost::asio::awaitable<bool> wait(std::chrono::steady_clock::duration limit,
                                    CancelToken cancel = {}) {
    auto ex = co_await boost::asio::this_coro::executor;
    if (cancel.cancelled()) co_return false;
    auto first = std::make_shared<detail::FirstOf<bool>>();
    {
      std::lock_guard lock(mu_);
      if (given_) co_return true;
      waiter_ = first;
    }
    auto timer = std::make_shared<detail::RaceTimer>(ex);
    timer->timer.expires_after(limit);
    timer->timer.async_wait([first](boost::system::error_code) { first->finish(false); });
    CancelRegistration registration = cancel.on_cancel([first, timer]() {
      if (first->finish(false)) timer->cancel_from_anywhere(timer);
    });
    const bool given = co_await first->wait();
    if (given) timer->cancel_from_anywhere(timer);
    std::lock_guard lock(mu_);
    waiter_.reset();
    co_return given;
  }

 private:
  mutable std::mutex mu_;
  bool given_ = false;
  std::shared_ptr<detail::FirstOf<bool>> waiter_;
};

}  // namespace corvanta::async
