/*
 * Raises a signal once and runs the callbacks registered for it. Signal, tokens and registrations
 * meet in one CancelState: on_cancel stores a callback under its mutex, and cancel sets the flag
 * and takes all callbacks out under the same mutex. A callback is therefore either taken by the
 * raise or run at once by on_cancel. Callbacks run without the mutex held, so they may use the
 * same signal again.
 */
#include "async/cancel.hpp"

#include <atomic>
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "async/parked_handler.hpp"

namespace corvanta::async {

namespace detail {
struct CancelState {
  std::atomic<bool> raised{false};
  std::mutex mu;
  // Starts at 1, so the id 0 of an empty registration matches no callback.
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks;
};
}  // namespace detail

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void CancelRegistration::reset() {
  if (auto state = state_.lock()) {
    // Declared outside the lock so that the callback's captures are destroyed after unlocking; one
    // of them may own a registration whose reset locks the same mutex.
    std::function<void()> dropped;
    {
      std::lock_guard lock(state->mu);
      auto it = state->callbacks.find(id_);
      if (it != state->callbacks.end()) {
        dropped = std::move(it->second);
        state->callbacks.erase(it);
      }
    }
  }
  state_.reset();
  id_ = 0;
}

bool CancelToken::cancelled() const { return state_ && state_->raised.load(); }

CancelRegistration CancelToken::on_cancel(std::function<void()> fn) const {
  if (!state_) return {};
  {
    std::lock_guard lock(state_->mu);
    if (!state_->raised.load()) {
      auto id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(fn));
      return CancelRegistration(state_, id);
    }
  }
  fn();
  return {};
}

boost::asio::awaitable<void> CancelToken::wait() const {
  if (!state_) throw std::logic_error("wait on a token that has no signal");
  auto state = state_;
  auto initiate = [state](auto handler) {
    // Shared because std::function needs a copyable callable and a ParkedHandler can only be
    // moved.
    auto parked = std::make_shared<detail::ParkedHandler<>>(std::move(handler));
    // The registration lives inside the callback, so it stays registered
    // until the signal is raised.
    auto keep = std::make_shared<CancelRegistration>();
    *keep = CancelToken(state).on_cancel([parked, keep]() mutable {
      if (*parked) parked->complete();
    });
  };
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
      std::move(initiate), boost::asio::use_awaitable);
}

CancelSignal::CancelSignal() : state_(std::make_shared<detail::CancelState>()) {}

void CancelSignal::cancel() const {
  std::map<std::uint64_t, std::function<void()>> callbacks;
  {
    std::lock_guard lock(state_->mu);
    // A later call returns here at once, even while the first is still running callbacks.
    if (state_->raised.exchange(true)) return;
    callbacks.swap(state_->callbacks);
  }
  for (auto& [id, fn] : callbacks) fn();
}

bool CancelSignal::cancelled() const { return state_->raised.load(); }

}  // namespace corvanta::async
