#pragma once
// Watch channel: one current value that receivers read and wait on. Each
// receiver remembers the version it saw last; changed() completes once a
// newer value was sent, or with false when every sender is gone (or the
// token is raised). Thread-safe.
#include <utility>  // before Asio (g++ 12)

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "async/cancel.hpp"
#include "async/parked_handler.hpp"

namespace corvanta::async {

namespace detail {
template <class T>
struct WatchState {
  explicit WatchState(T initial) : value(std::move(initial)) {}
  std::mutex mu;
  T value;
  std::uint64_t version = 0;
  bool closed = false;
  std::uint64_t next_waiter = 1;
  struct Waiter {
    std::uint64_t id;
    ParkedHandler<> handler;
    CancelRegistration registration;
  };
  std::vector<Waiter> waiters;

  void wake_all(std::unique_lock<std::mutex>& lock) {
    auto woken = std::move(waiters);
    waiters.clear();
    lock.unlock();
    for (auto& w : woken) w.handler.complete();
  }
  void wake_one(std::uint64_t id) {
    std::unique_lock lock(mu);
    for (auto it = waiters.begin(); it != waiters.end(); ++it) {
      if (it->id == id) {
        Waiter w = std::move(*it);
        waiters.erase(it);
        lock.unlock();
        w.handler.complete();
        return;
      }
    }
  }
};

// Closes the channel when the last sender copy goes.
template <class T>
struct WatchSenderCore {
  explicit WatchSenderCore(std::shared_ptr<WatchState<T>> s) : state(std::move(s)) {}
  ~WatchSenderCore() {
    std::unique_lock lock(state->mu);
    state->closed = true;
    state->wake_all(lock);
  }
  std::shared_ptr<WatchState<T>> state;
};
}  // namespace detail

template <class T>
class WatchReceiver {
 public:
  // The current value; does not count as seen.
  T borrow() const {
    std::lock_guard lock(state_->mu);
    return state_->value;
  }
  // The current value, now counted as seen.
  T borrow_and_update() {
    std::lock_guard lock(state_->mu);
    seen_ = state_->version;
    return state_->value;
  }
  bool has_changed() const {
    std::lock_guard lock(state_->mu);
    return state_->version != seen_;
  }
  // true once a value newer than the last seen one is there (it then counts
  // as seen); false when the senders are gone or the token is raised first.
  // The receiver must stay alive while this waits.
  boost::asio::awaitable<bool> changed(CancelToken cancel = {}) {
    auto state = state_;
    for (;;) {
      {
        std::lock_guard lock(state->mu);
        if (state->version != seen_) {
          seen_ = state->version;
          co_return true;
        }
        if (state->closed) co_return false;
      }
      if (cancel.cancelled()) co_return false;
      std::uint64_t seen = seen_;
      auto initiate = [state, seen, cancel](auto handler) {
        ParkedHandlerT parked(std::move(handler));
        std::uint64_t id;
        {
          std::lock_guard lock(state->mu);
          id = state->next_waiter++;
        }
        std::weak_ptr<detail::WatchState<T>> weak = state;
        CancelRegistration registration = cancel.on_cancel([weak, id]() {
          if (auto s = weak.lock()) s->wake_one(id);
        });
        std::unique_lock lock(state->mu);
        if (state->version != seen || state->closed || cancel.cancelled()) {
          lock.unlock();
          parked.complete();
          return;
        }
        state->waiters.push_back({id, std::move(parked), std::move(registration)});
      };
      co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
          std::move(initiate), boost::asio::use_awaitable);
    }
  }

 private:
  using ParkedHandlerT = detail::ParkedHandler<>;
  template <class U>
  friend class WatchSender;
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> s, std::uint64_t seen)
      : state_(std::move(s)), seen_(seen) {}
  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_;
};

template <class T>
class WatchSender {
 public:
  explicit WatchSender(T initial)
      : core_(std::make_shared<detail::WatchSenderCore<T>>(
            std::make_shared<detail::WatchState<T>>(std::move(initial)))) {}

  // Replaces the value and wakes every receiver.
  void send(T value) {
    auto& s = *core_->state;
    std::unique_lock lock(s.mu);
    s.value = std::move(value);
    ++s.version;
    s.wake_all(lock);
  }
  // Like send, but only when the value differs from the current one.
  bool send_if_changed(T value) {
    auto& s = *core_->state;
    std::unique_lock lock(s.mu);
    if (s.value == value) return false;
    s.value = std::move(value);
    ++s.version;
    s.wake_all(lock);
    return true;
  }
  T borrow() const {
    std::lock_guard lock(core_->state->mu);
    return core_->state->value;
  }
  // A receiver that has seen the current value.
  WatchReceiver<T> subscribe() const {
    std::lock_guard lock(core_->state->mu);
    return WatchReceiver<T>(core_->state, core_->state->version);
  }

 private:
  std::shared_ptr<detail::WatchSenderCore<T>> core_;
};

}  // namespace corvanta::async
