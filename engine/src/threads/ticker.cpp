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

void Ticker::run() {
  using clock = std::chrono::steady_clock;
  auto next = clock::now() + period_;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      if (cond_.wait_until(lock, next, [&] { return stopped_; })) return;
    }
    next += period_;
    if (next < clock::now()) next = clock::now() + period_;
    tick_once();
  }
}

void Ticker::tick_once() {
  try {
    session_.post_torrent_updates({});
  } catch (const std::exception& e) {
    engine_log(std::string("tick: hook failed: ") + e.what());
  }
  for (const auto& hook : hooks_) {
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
