#pragma once
// CancelSignal: set once when the client of a request goes away (connection
// closed, stream reset, server stopping). Handlers and body producers poll it
// or register a callback to end their waits early.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace corvanta::mux {

class CancelSignal {
 public:
  CancelSignal() = default;
  CancelSignal(const CancelSignal&) = delete;
  CancelSignal& operator=(const CancelSignal&) = delete;

  // Safe from any thread.
  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }
  // Runs fn at once when already cancelled, else once on cancel(), on the
  // thread that cancels. Keep fn short; it must not call back into the signal.
  void on_cancel(std::function<void()> fn);
  void cancel();

  // Watching a connection for a vanished client costs a socket wait, so the
  // connection starts it only once someone asks (request_watch or on_cancel).
  // The hook is installed by the connection before the handler runs.
  void set_watch_hook(std::function<void()> hook);
  void request_watch();

 private:
  std::atomic<bool> cancelled_{false};
  std::mutex mu_;
  bool watch_asked_ = false;
  std::vector<std::function<void()>> callbacks_;
  std::function<void()> watch_hook_;
};

using CancelSignalPtr = std::shared_ptr<CancelSignal>;

}  // namespace corvanta::mux
