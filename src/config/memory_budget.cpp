#include "config/memory_budget.hpp"

#include <algorithm>
#include <limits>

namespace corvanta {

namespace {

// From a payload of this size on the engine keeps an eighth of it above the
// payload for writes in flight, else kMemoryWritesInFlightMb (storage/mem_globals).
constexpr std::uint64_t kEighthFromMb = 512;

}  // namespace

MemorySplit split_memory_budget(std::uint64_t budget_mb) {
  MemorySplit s;
  s.hls_mb = std::max<std::uint64_t>({budget_mb / 8, std::min<std::uint64_t>(budget_mb / 4, 64), 1});
  const std::uint64_t rest = budget_mb > s.hls_mb ? budget_mb - s.hls_mb : 0;
  const std::uint64_t beside = rest > s.beside_mb ? rest - s.beside_mb : 0;
  s.payload_mb = std::max<std::uint64_t>({beside, rest / 2, 1});
  s.in_flight_mb = s.payload_mb >= kEighthFromMb ? s.payload_mb / 8 : kMemoryWritesInFlightMb;
  return s;
}

std::uint64_t mib_to_bytes(std::uint64_t mib) {
  constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max() >> 20;
  return mib > kMost ? std::numeric_limits<std::uint64_t>::max() : mib << 20;
}

}  // namespace corvanta
