#include "config/memory_budget.hpp"

#include <algorithm>
#include <limits>

namespace corvanta {

namespace {

// The engine keeps an eighth of a payload of 512 MiB or more above it for
// writes in flight, else 64 MiB (storage/mem_globals).
constexpr std::uint64_t kEighthFromMb = 512;

}  // namespace

MemorySplit split_memory_budget(std::uint64_t budget_mb) {
  MemorySplit s;
  s.hls_mb = std::max<std::uint64_t>({budget_mb / 8, std::min<std::uint64_t>(budget_mb / 4, 64), 1});
  const std::uint64_t rest = budget_mb > s.hls_mb ? budget_mb - s.hls_mb : 0;
  const std::uint64_t beside = rest > s.beside_mb ? rest - s.beside_mb : 0;
  // payload + in flight = beside: with an eighth in flight the payload is
  // 8/9 of it, written so that it cannot overflow.
  if (beside >= kEighthFromMb + kEighthFromMb / 8) {
    s.payload_mb = beside / 9 * 8 + beside % 9 * 8 / 9;
    s.in_flight_mb = s.payload_mb / 8;
  } else {
    s.in_flight_mb = kMemoryWritesInFlightMb;
    const std::uint64_t floor = std::max<std::uint64_t>(std::min(rest / 2, kMemoryPayloadFloorMb), 1);
    s.payload_mb = std::max(beside > s.in_flight_mb ? beside - s.in_flight_mb : 0, floor);
  }
  return s;
}

std::uint64_t mib_to_bytes(std::uint64_t mib) {
  constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max() >> 20;
  return mib > kMost ? std::numeric_limits<std::uint64_t>::max() : mib << 20;
}

}  // namespace corvanta
