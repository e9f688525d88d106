/*
 * Reads the system clock as milliseconds or seconds since the epoch, with every reading going
 * through one clamped helper.
 */
#include "lib/clock.hpp"

#include <chrono>
#include <limits>

namespace corvanta {

namespace {
std::chrono::system_clock::duration since_epoch() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  // Clamped before the callers cast to unsigned, where a negative count would turn into a huge
  // time.
  return d.count() < 0 ? std::chrono::system_clock::duration::zero() : d;
}
}  // namespace

std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch()).count());
}

std::uint64_t now_secs() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(since_epoch()).count());
}

std::int64_t now_ms_saturating() {
  std::uint64_t ms = now_ms();
  // Compared as unsigned, so the cast to signed happens only once the value fits.
  constexpr auto cap = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(ms > cap ? cap : ms);
}

}  // namespace corvanta
