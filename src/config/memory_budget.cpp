#include "config/memory_budget.hpp"

#include <algorithm>
#include <limits>

namespace corvanta {

namespace {

// The engine keeps a sixth of its payload total, at least
// kMemoryLeastInFlightMb, above it for writes in flight (engine
// config/limits_patch); rounded up here so the parts never count less.
std::uint64_t in_flight_for(std::uint64_t payload_mb) {
  return std::max<std::uint64_t>(payload_mb / 6 + (payload_mb % 6 != 0 ? 1 : 0), kMemoryLeastInFlightMb);
}

}  // namespace

MemorySplit split_memory_budget(std::uint64_t budget_mb) {
  MemorySplit s;
  s.hls_mb = std::max<std::uint64_t>({budget_mb / 8, std::min<std::uint64_t>(budget_mb / 4, 64), 1});
  const std::uint64_t rest = budget_mb > s.hls_mb ? budget_mb - s.hls_mb : 0;
  const std::uint64_t beside = rest > s.beside_mb ? rest - s.beside_mb : 0;
  // A seventh of what is left is for writes in flight: six sevenths of it
  // are the payload, and a sixth of that fits the seventh.
  const std::uint64_t sevenths = std::max<std::uint64_t>(beside / 7 + (beside % 7 != 0 ? 1 : 0),
                                                         kMemoryLeastInFlightMb);
  // Below the fit the payload and its writes in flight keep half of what
  // HLS leaves.
  const std::uint64_t half = rest / 2 > kMemoryLeastInFlightMb ? rest / 2 - kMemoryLeastInFlightMb : 0;
  s.payload_mb = std::max<std::uint64_t>({beside > sevenths ? beside - sevenths : 0, half, 1});
  s.in_flight_mb = in_flight_for(s.payload_mb);
  return s;
}

std::uint64_t mib_to_bytes(std::uint64_t mib) {
  constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max() >> 20;
  return mib > kMost ? std::numeric_limits<std::uint64_t>::max() : mib << 20;
}

}  // namespace corvanta
