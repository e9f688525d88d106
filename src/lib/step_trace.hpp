#pragma once
// A timestamp log of the steps of an HLS start or seek, for the benches. With
// CORVANTA_TRACE=1 in the environment at start, each step is one line on
// standard error:
//   [trace] <steady clock in microseconds> <step> <detail>
// Off, a step costs the test of one flag.
#include <cstdint>
#include <string>
#include <string_view>

namespace corvanta {

namespace step_trace_detail {
extern const bool enabled;
void write(std::string_view step, std::string_view detail);
void write(std::string_view step, std::int64_t detail);
}  // namespace step_trace_detail

inline void trace_step(std::string_view step, std::string_view detail = {}) {
  if (step_trace_detail::enabled) step_trace_detail::write(step, detail);
}
inline void trace_step(std::string_view step, std::int64_t detail) {
  if (step_trace_detail::enabled) step_trace_detail::write(step, detail);
}

// "<what> start <detail>" now and "<what> end <detail>" when the scope ends
// (a coroutine's at its co_return).
class TracedScope {
 public:
  explicit TracedScope(std::string_view what, std::string_view detail = {}) {
    if (!step_trace_detail::enabled) return;
    what_ = what;
    detail_ = detail;
    step_trace_detail::write(what_ + " start", detail_);
  }
  ~TracedScope() {
    if (step_trace_detail::enabled) step_trace_detail::write(what_ + " end", detail_);
  }
  TracedScope(const TracedScope&) = delete;
  TracedScope& operator=(const TracedScope&) = delete;

 private:
  std::string what_;
  std::string detail_;
};

}  // namespace corvanta
