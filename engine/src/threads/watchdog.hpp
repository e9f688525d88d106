#pragma once
// Checks every 20 s that the session still answers; after three probes in a
// row without an answer within 5 s it runs its action (by default: log and
// end the process at once, so a supervisor restarts it).
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include <libtorrent/session_handle.hpp>

#include "stats/session_probe.hpp"

namespace cv::engine {

class Watchdog {
 public:
  using Action = std::function<void()>;

  // The session handle is a weak reference: probes never touch a freed session.
  Watchdog(lt::session_handle session, std::chrono::milliseconds period,
           std::chrono::milliseconds answer_time, int allowed_misses);

  // Only before the thread starts.
  void set_action(Action action) { action_ = std::move(action); }
  void stop();
  void run();

  static void default_action();

 private:
  lt::session_handle session_;
  std::chrono::milliseconds period_;
  std::chrono::milliseconds answer_time_;
  int allowed_misses_;
  Action action_ = &Watchdog::default_action;
  std::mutex mutex_;
  std::condition_variable cond_;
  bool stopped_ = false;
  PendingProbe pending_;
  std::mutex probe_mutex_;
};

}  // namespace cv::engine
