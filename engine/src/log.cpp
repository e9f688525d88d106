/*
 * Writes diagnostic lines to standard error; the debug and trace variants check their switch and
 * then go through engine_log.
 */
#include "log.hpp"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>

#include "config/env.hpp"

namespace cv::engine {
namespace {

std::mutex& log_mutex() {
  // Never destroyed: threads may still log while the process exits.
  static std::mutex* m = new std::mutex;
  return *m;
}

}  // namespace

bool engine_debug_enabled() {
  // The static is initialised once, even with several threads calling, so later changes to the
  // environment have no effect.
  static const bool on = engine_env_integer("ENGINE_DEBUG", 0) != 0;
  return on;
}

bool engine_trace_enabled() {
  static const bool on = engine_env_integer("ENGINE_TRACE", 0) != 0;
  return on;
}

void engine_log(std::string_view text) {
  // Held across the text, newline and flush, so lines from different threads never mix.
  std::lock_guard lock(log_mutex());
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

void engine_debug_log(std::string_view text) {
  if (engine_debug_enabled()) engine_log(text);
}

void engine_trace_log(std::string_view text) {
  // Returns before the clock is read or the line built, which keeps disabled tracing cheap.
  if (!engine_trace_enabled()) return;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  std::string line = "trace ";
  line += std::to_string(static_cast<long long>(ms));
  line += ' ';
  line += text;
  engine_log(line);
}

}  // namespace cv::engine
