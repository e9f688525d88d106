/*
 * Reads the trace switch once and writes the trace lines to standard error.
 */
#include "lib/step_trace.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace corvanta::step_trace_detail {

namespace {

bool trace_switch() {
  const char* v = std::getenv("CORVANTA_TRACE");
  return v && std::string_view(v) == "1";
}

}  // namespace

// Set during static initialization: a later change of the environment has no effect, and a step
// traced by an earlier static initializer still sees false.
const bool enabled = trace_switch();

void write(std::string_view step, std::string_view detail) {
  // Steady clock, so only differences between lines mean anything, not the time of day.
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count();
  // One call a line, so lines of different threads do not mix.
  std::fprintf(stderr, "[trace] %lld %.*s %.*s\n", static_cast<long long>(us), static_cast<int>(step.size()),
               step.data(), static_cast<int>(detail.size()), detail.data());
}

void write(std::string_view step, std::int64_t detail) { write(step, std::to_string(detail)); }

}  // namespace corvanta::step_trace_detail
