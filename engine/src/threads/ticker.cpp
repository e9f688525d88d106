/*
 * Drives periodic work from one thread that sleeps until the next tick is due, a nudge may be
 * served or a stop is asked for. Flags change under the mutex, while hooks run with it released,
 * so a hook may call nudge() or stop() itself. A stop made during a hook takes effect once that
 * round of hooks is done.
 */
#include "threads/ticker.hpp"

#include <exception>
#include <string>

#include "log.hpp"

namespace cv::engine {

Ticker::Ticker(lt::session_handle session, std::chrono::milliseconds period)
    : session_(std::move(session)), period_(period) {}

void Ticker::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  cond_.notify_all();
}

void Ticker::nudge() {
  {
    std::lock_guard lock(mutex_);
    nudged_ = true;
  }
  cond_.notify_all();
}

void Ticker::run() {
  using clock = std::chrono::steady_clock;
  constexpr auto kUrgentGap = std::chrono::milliseconds(50);
  auto next = clock::now() + period_;
  auto last_urgent = clock::time_point{};
  for (;;) {
    bool urgent = false;
    {
      std::unique_lock lock(mutex_);
      for (;;) {
        if (stopped_) return;
        const auto now = clock::now();
        if (now >= next) break;
        // Holds urgent runs 50 ms apart: after one at 1000 ms, a nudge at 1020 ms sleeps until
        // 1050 ms, or until the tick if that is sooner.
        if (nudged_ && now >= last_urgent + kUrgentGap) {
          urgent = true;
          break;
        }
        cond_.wait_until(lock, nudged_ ? std::min(next, last_urgent + kUrgentGap) : next);
      }
      // Reset before the hooks run, so a nudge made while they run sets the flag anew.
      nudged_ = false;
    }
    if (urgent) {
      last_urgent = clock::now();
      run_hooks(urgent_hooks_);
      continue;
    }
    next += period_;
    // With a 1 s period, a tick due at 5.0 s but reached at 7.3 s moves next to 6.0, which is
    // past, so it becomes 8.3. Reached at 5.2 s, it stays at 6.0 and the rhythm holds.
    if (next < clock::now()) next = clock::now() + period_;
    tick_once();
  }
}

void Ticker::tick_once() {
  try {
    // Asynchronous: the status comes back later as an alert, so the hooks below can't count on
    // fresh figures.
    session_.post_torrent_updates({});
  } catch (const std::exception& e) {
    engine_log(std::string("tick: hook failed: ") + e.what());
  }
  run_hooks(hooks_);
}

void Ticker::run_hooks(const std::vector<Hook>& hooks) {
  for (const auto& hook : hooks) {
    try {
      hook();
    } catch (const std::exception& e) {
      engine_log(std::string("tick: hook failed: ") + e.what());
    } catch (...) {
      engine_log("tick: hook failed: unknown exception");
    }
  }
}

}  // namespace cv::engine
