#pragma once
// The work one scan of a file's bytes may do: every element it visits, at
// any depth of nesting, is paid from one count fixed by the bytes given, so
// no layout can make a scan walk the same bytes over and over for free. The
// caller's stop check is asked every few thousand visits: a scan whose
// answer nobody waits for any more ends there.
#include <cstddef>
#include <functional>
#include <limits>

namespace corvanta::media {

// True once the caller no longer wants the answer (its time limit passed,
// or the request went away).
using StopCheck = std::function<bool()>;

class ScanBudget {
 public:
  static constexpr std::size_t kStopCheckEvery = 4096;

  explicit ScanBudget(std::size_t visits = std::numeric_limits<std::size_t>::max(),
                      StopCheck stop = {})
      : left_(visits), stop_(std::move(stop)) {}

  // One more element visited; false once the visits are spent or the stop
  // check said so (the visit is then not made).
  bool take() {
    if (left_ == 0) return false;
    if (stop_ && taken_ % kStopCheckEvery == 0 && stop_()) {
      stopped_ = true;
      left_ = 0;
      return false;
    }
    --left_;
    ++taken_;
    return true;
  }
  bool spent() const { return left_ == 0; }
  // The caller gave up: whatever the scan found so far is of no use.
  bool stopped() const { return stopped_; }
  std::size_t taken() const { return taken_; }

 private:
  std::size_t left_;
  std::size_t taken_ = 0;
  bool stopped_ = false;
  StopCheck stop_;
};

}  // namespace corvanta::media
