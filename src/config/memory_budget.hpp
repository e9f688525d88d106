#pragma once
// How the server's memory budget (ENGINE_MEM_TOTAL_MB) is split, in MiB:
// an eighth, but at least 64 MiB (a quarter of budgets below 256 MiB), for
// the segments HLS sessions keep for their players (three players of a
// 16 Mbit/s file held 48-72 MiB at their floor of two or three segments
// each, whatever their share), 80 MiB
// for what the process holds beside them and the payload (the engine's
// spare piece buffers, at most 32 MiB, and code, libraries, threads, the
// torrent session, the HTTP side and the database), and the rest for
// torrent payload; below 160 MiB left after HLS, the payload keeps half of
// that instead. Never below 1.
#include <cstdint>

namespace corvanta {

inline constexpr std::uint64_t kMemoryBesidePayloadMb = 32 + 48;

struct MemorySplit {
  std::uint64_t hls_mb = 0;
  std::uint64_t payload_mb = 0;
};

MemorySplit split_memory_budget(std::uint64_t budget_mb);

}  // namespace corvanta
