#pragma once
// How the server's memory budget (ENGINE_MEM_TOTAL_MB) is split, in MiB:
// an eighth, but at least 64 MiB (a quarter of budgets below 256 MiB), for
// the segment data of HLS sessions (what their stores keep, what ffmpeg's
// output holds while it is cut and what answers still send); 80 MiB for
// what the process holds beside them and the payload (the engine's spare
// piece buffers, at most 32 MiB, and code, libraries, threads, the torrent
// session, the HTTP side and the database); of what is left a seventh (at
// least 16 MiB) for the engine's writes in flight, which it holds above its
// payload total (a sixth of that total), and the rest for torrent payload,
// but half of what HLS leaves less 16 MiB when that is more (so the parts
// fit from kMemorySmallestFittingMb on). Every figure saturates: no budget
// wraps any of them.
#include <cstdint>

namespace corvanta {

inline constexpr std::uint64_t kMemoryBesidePayloadMb = 32 + 48;
inline constexpr std::uint64_t kMemoryLeastInFlightMb = 16;
inline constexpr std::uint64_t kMemorySmallestFittingMb = 211;

struct MemorySplit {
  std::uint64_t hls_mb = 0;
  std::uint64_t payload_mb = 0;
  // What the engine may hold above the payload for writes in flight.
  std::uint64_t in_flight_mb = 0;
  std::uint64_t beside_mb = kMemoryBesidePayloadMb;
};

MemorySplit split_memory_budget(std::uint64_t budget_mb);

// MiB to bytes, saturating at the largest value instead of wrapping.
std::uint64_t mib_to_bytes(std::uint64_t mib);

}  // namespace corvanta
