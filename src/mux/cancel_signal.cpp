/*
 * Lets waiting code learn that a request was cancelled; callbacks and a watch hook that runs on
 * demand are kept under one mutex and invoked only after it is released.
 */
#include "mux/cancel_signal.hpp"

namespace corvanta::mux {

void CancelSignal::on_cancel(std::function<void()> fn) {
  request_watch();
  {
    std::lock_guard lock(mu_);
    // Checked under the lock that cancel() takes, so fn is either queued before the swap there or
    // run here, not lost in between.
    if (!cancelled_.load(std::memory_order_acquire)) {
      callbacks_.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

void CancelSignal::cancel() {
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard lock(mu_);
    if (cancelled_.exchange(true, std::memory_order_acq_rel)) return;
    callbacks.swap(callbacks_);
    watch_hook_ = nullptr;
  }
  for (auto& fn : callbacks) fn();
}

void CancelSignal::set_watch_hook(std::function<void()> hook) {
  std::lock_guard lock(mu_);
  watch_hook_ = std::move(hook);
}

void CancelSignal::request_watch() {
  std::function<void()> hook;
  {
    std::lock_guard lock(mu_);
    if (watch_asked_) return;
    watch_asked_ = true;
    hook = std::move(watch_hook_);
    watch_hook_ = nullptr;
  }
  if (hook) hook();
}

}  // namespace corvanta::mux
