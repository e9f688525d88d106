#pragma once
// Asks the session a synchronous question on a helper thread and waits a
// bounded time, so a wedged network thread never blocks the caller for long.
#include <chrono>
#include <future>
#include <memory>
#include <mutex>

#include <libtorrent/session_handle.hpp>

namespace cv::engine {

// The probe in flight, guarded by the mutex passed with it. While one is
// stuck no second probe thread is started.
using PendingProbe = std::shared_ptr<std::shared_future<void>>;

// True when the session answered within the time-out. The helper thread holds
// a copy of the handle (a weak reference), never the session itself.
bool probe_session(const lt::session_handle& session, PendingProbe& pending, std::mutex& mutex,
                   std::chrono::milliseconds timeout);

}  // namespace cv::engine
