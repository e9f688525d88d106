#pragma once
// The engine's alert thread: drains libtorrent's alerts and hands each to the
// handlers in order. Handlers must not keep alert pointers past their call.
#include <atomic>
#include <functional>
#include <vector>

#include <libtorrent/alert.hpp>
#include <libtorrent/session_handle.hpp>

namespace cv::engine {

class AlertDispatcher {
 public:
  using Handler = std::function<void(const lt::alert*)>;

  explicit AlertDispatcher(lt::session_handle session) : session_(std::move(session)) {}

  // Only before the thread starts.
  void add(Handler handler) { handlers_.push_back(std::move(handler)); }
  // Seen by the thread within its 500 ms wait.
  void stop() { stopped_.store(true); }
  void run();
  // One batch: every alert through every handler, failures logged.
  void dispatch(const std::vector<lt::alert*>& alerts) const;

 private:
  lt::session_handle session_;
  std::vector<Handler> handlers_;
  std::atomic<bool> stopped_{false};
};

// Logs the alert types worth a trace line (ENGINE_TRACE).
void trace_alert(const lt::alert* alert);

}  // namespace cv::engine
