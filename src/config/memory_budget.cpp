#include "config/memory_budget.hpp"

#include <algorithm>

namespace corvanta {

MemorySplit split_memory_budget(std::uint64_t budget_mb) {
  MemorySplit s;
  s.hls_mb = std::max<std::uint64_t>({budget_mb / 8, std::min<std::uint64_t>(budget_mb / 4, 64), 1});
  const std::uint64_t rest = budget_mb > s.hls_mb ? budget_mb - s.hls_mb : 0;
  const std::uint64_t beside = rest > kMemoryBesidePayloadMb ? rest - kMemoryBesidePayloadMb : 0;
  s.payload_mb = std::max<std::uint64_t>({beside, rest / 2, 1});
  return s;
}

}  // namespace corvanta
