#pragma once
// The engine's tick thread: once a second asks libtorrent for status updates
// and runs the periodic hooks in order. Late ticks are skipped, not made up.
// A nudge runs the urgent hooks early, at most once per urgent gap.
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
  void add_urgent(Hook hook) { urgent_hooks_.push_back(std::move(hook)); }
  // Any thread, cheap: asks for the urgent hooks to run soon.
  void nudge();
  void stop();
  // Thread body; returns after stop().
  void run();

 private:
  void tick_once();
  static void run_hooks(const std::vector<Hook>& hooks);

  lt::session_handle session_;
  std::chrono::milliseconds period_;
  std::vector<Hook> hooks_;
  std::vector<Hook> urgent_hooks_;
  std::mutex mutex_;
  std::condition_variable cond_;
  bool stopped_ = false;
  bool nudged_ = false;
};

}  // namespace cv::engine
