#pragma once
// Cancellation: a CancelSignal is raised once; its CancelTokens see it. Waits
// of this toolkit (semaphore, watch, sleep, time limit) take an optional token
// and end early when it is raised. Thread-safe.
#include <utility>  // before Asio (g++ 12)

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>

namespace corvanta::async {

namespace detail {
struct CancelState;
}

// Keeps a callback registered; dropping it unregisters the callback (a call
// already running on another thread may still finish).
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(std::weak_ptr<detail::CancelState> state, std::uint64_t id)
      : state_(std::move(state)), id_(id) {}
  CancelRegistration(CancelRegistration&& other) noexcept { *this = std::move(other); }
  CancelRegistration& operator=(CancelRegistration&& other) noexcept;
  ~CancelRegistration() { reset(); }
  void reset();

 private:
  std::weak_ptr<detail::CancelState> state_;
  std::uint64_t id_ = 0;
};

// The observing side. A default token is never cancelled.
class CancelToken {
 public:
  CancelToken() = default;
  bool cancelled() const;
  // Runs fn once when the signal is raised, on the raising thread; at once
  // (on this thread) when it already is. fn must be short and must not block.
  [[nodiscard]] CancelRegistration on_cancel(std::function<void()> fn) const;
  // Completes when the signal is raised (never for a default token).
  boost::asio::awaitable<void> wait() const;

 private:
  friend class CancelSignal;
  explicit CancelToken(std::shared_ptr<detail::CancelState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::CancelState> state_;
};

// The raising side; copies share one signal.
class CancelSignal {
 public:
  CancelSignal();
  void cancel() const;
  bool cancelled() const;
  CancelToken token() const { return CancelToken(state_); }

 private:
  std::shared_ptr<detail::CancelState> state_;
};

}  // namespace corvanta::async
