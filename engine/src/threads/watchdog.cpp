/*
 * Probes the session at intervals and runs the action after enough misses in a row. The sleep
 * between probes is a condition wait, so stop() cuts it short, while a stop during a probe is seen
 * at the next wait.
 */
#include "threads/watchdog.hpp"

#include <cstdlib>
#include <string>

#include "log.hpp"

namespace cv::engine {

Watchdog::Watchdog(lt::session_handle session, std::chrono::milliseconds period,
                   std::chrono::milliseconds answer_time, int allowed_misses)
    : session_(std::move(session)),
      period_(period),
      answer_time_(answer_time),
      allowed_misses_(allowed_misses) {}

void Watchdog::default_action() {
  engine_log("watchdog: the session is wedged; exiting so the container restarts");
  // Ends the process without running destructors or atexit handlers, which could hang on the stuck
  // session.
  std::_Exit(1);
}

void Watchdog::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  cond_.notify_all();
}

void Watchdog::run() {
  for (;;) {
    int misses = 0;
    // Needs allowed_misses_ of at least 1, as the sleep and the stop check are in this loop. An
    // action that returns starts the count again from 0.
    while (misses < allowed_misses_) {
      {
        std::unique_lock lock(mutex_);
        if (cond_.wait_for(lock, period_, [&] { return stopped_; })) return;
      }
      if (probe_session(session_, pending_, probe_mutex_, answer_time_)) {
        misses = 0;
        continue;
      }
      ++misses;
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(answer_time_).count();
      engine_log("watchdog: the session did not answer in " + std::to_string(secs) + " s (" +
                 std::to_string(misses) + "/" + std::to_string(allowed_misses_) + ")");
    }
    if (action_) action_();
  }
}

}  // namespace cv::engine
