/*
 * Starts at most one helper thread at a time to query the session. The future is copied under the
 * mutex but awaited outside it, so concurrent callers share one probe and wait side by side.
 */
#include "stats/session_probe.hpp"

#include <thread>

namespace cv::engine {

bool probe_session(const lt::session_handle& session, PendingProbe& pending, std::mutex& mutex,
                   std::chrono::milliseconds timeout) {
  std::shared_future<void> future;
  {
    std::lock_guard lock(mutex);
    const bool running =
        pending && pending->valid() &&
        pending->wait_for(std::chrono::seconds(0)) != std::future_status::ready;
    if (!running) {
      auto promise = std::make_shared<std::promise<void>>();
      pending = std::make_shared<std::shared_future<void>>(promise->get_future().share());
      std::thread([handle = session, promise]() mutable {
        // An exception still counts as an answer; only a hang leaves the promise unset.
        try {
          (void)handle.get_torrents();
        } catch (...) {
        }
        promise->set_value();
      }).detach();
    }
    future = *pending;
  }
  return future.wait_for(timeout) == std::future_status::ready;
}

}  // namespace cv::engine
