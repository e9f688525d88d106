#pragma once
#include <cstdint>

namespace corvanta {

// Wall-clock time since the Unix epoch; 0 when the clock reads before it.
std::uint64_t now_ms();
std::uint64_t now_secs();
// now_ms capped at the largest signed 64-bit value, for signed columns.
std::int64_t now_ms_saturating();

}  // namespace corvanta
