#pragma once
// The engine's tick thread: once a second asks libtorrent for status updates
// and runs the periodic hooks in order. Late ticks are skipped, not made up.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include <libtorrent/session_handle.hpp>

namespace cv::engine {

class Ticker {
 public:
  using Hook = std::function<void()>;

  explicit Ticker(lt::session_handle session,
                  std::chrono::milliseconds period = std::chrono::seconds(1));

  // Only before the thread starts.
  void add(Hook hook) { hooks_.push_back(std::move(hook)); }
  void stop();
  // Thread body; returns after stop().
  void run();

 private:
  void tick_once();

  lt::session_handle session_;
  std::chrono::milliseconds period_;
  std::vector<Hook> hooks_;
  std::mutex mutex_;
  std::condition_variable cond_;
  bool stopped_ = false;
};

}  // namespace cv::engine
