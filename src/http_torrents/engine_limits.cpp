/*
 * Derives the engine's limits from the settings and a memory budget in MB. derive settles the
 * per-torrent memory first, because the readahead is both computed from it and capped by it; the
 * session's connections likewise follow from the per-torrent count. The patch runs the same steps
 * and then converts the rates, counts and idle time to signed values.
 */
#include "http_torrents/engine_limits.hpp"

#include <algorithm>
#include <limits>

namespace corvanta::http_torrents {

namespace {

constexpr std::uint64_t kMiB = 1u << 20;
constexpr std::int64_t kRateCapKbit = 100000000;
constexpr std::int64_t kMaxConnsPerTorrent = 1000;
constexpr std::uint64_t kMinSessionConnections = 200;
constexpr std::uint64_t kReadaheadCapMb = 64;
constexpr std::uint64_t kMinPerTorrentMb = 32;

// If lo exceeds hi, lo wins, a case in which std::clamp would be undefined.
std::uint64_t clamp_u(std::uint64_t x, std::uint64_t lo, std::uint64_t hi) {
  return std::max(lo, std::min(x, hi));
}

// KB/s to kbit/s, capped; a huge stored value must not wrap around.
std::uint64_t rate_kbit(std::int64_t kbytes_per_sec, std::uint64_t unset) {
  // Zero and below take the caller's fallback. 250 KB/s gives 2000 kbit/s, and anything above
  // 12500000 gives the cap before the multiplication is reached.
  if (kbytes_per_sec <= 0) return unset;
  if (kbytes_per_sec > kRateCapKbit / 8) return kRateCapKbit;
  return std::min<std::uint64_t>(static_cast<std::uint64_t>(kbytes_per_sec) * 8, kRateCapKbit);
}

// The two derivations differ only in their lower bounds.
struct Bounds {
  std::uint64_t min_budget;
  std::uint64_t min_per_torrent;
  bool readahead_floor_from_cap;  // lower bound min(cap, 4) instead of 1
};

EngineLimits derive(std::uint64_t budget, const CorvantaSettings& s, const Bounds& b) {
  budget = std::max(budget, b.min_budget);
  EngineLimits l;

  // CacheSize is in bytes and is cut to whole MiB, so less than one counts as 0 and is raised to
  // kMinPerTorrentMb below.
  std::uint64_t cache = s.CacheSize > 0 ? static_cast<std::uint64_t>(s.CacheSize) / kMiB : 0;
  l.mem_per_torrent_mb = clamp_u(std::max(cache, kMinPerTorrentMb), b.min_per_torrent,
                                 std::max(engine_payload_total_mb(budget), b.min_per_torrent));

  std::uint64_t pct = static_cast<std::uint64_t>(std::clamp<std::int64_t>(s.ReaderReadAhead, 5, 100));
  // budget × 3 cannot overflow in practice, but a budget near 2^64 must not wrap.
  std::uint64_t three_eighths = budget > std::numeric_limits<std::uint64_t>::max() / 3
                                    ? budget / 8 * 3
                                    : budget * 3 / 8;
  // A budget of 2 gives 2 * 3 / 8 = 0, so the share is raised to 1 to keep the cap above zero.
  std::uint64_t cap = std::min({std::max<std::uint64_t>(three_eighths, 1), l.mem_per_torrent_mb,
                                kReadaheadCapMb});
  std::uint64_t floor = b.readahead_floor_from_cap ? std::min<std::uint64_t>(cap, 4) : 1;
  // pct ≤ 100, so pct × mem_per_torrent_mb overflows only for absurd budgets.
  std::uint64_t wanted = l.mem_per_torrent_mb > std::numeric_limits<std::uint64_t>::max() / 100
                             ? l.mem_per_torrent_mb / 200 * pct
                             : pct * l.mem_per_torrent_mb / 200;
  // wanted is half the chosen percentage: 95 percent with 64 MB per torrent gives 95 * 64 / 200 =
  // 30 MB.
  l.readahead_mb = clamp_u(wanted, floor, cap);

  l.upload_kbit = rate_kbit(s.UploadRateLimit, 2000);
  l.download_kbit = rate_kbit(s.DownloadRateLimit, 0);

  l.conns_per_torrent = s.ConnectionsLimit <= 0
                            ? 1
                            : static_cast<std::uint64_t>(std::min(s.ConnectionsLimit, kMaxConnsPerTorrent));
  // 25 per torrent would give 100 and is raised to 200; 100 per torrent gives 400.
  l.connections = std::max(kMinSessionConnections, 4 * l.conns_per_torrent);

  const std::int64_t timeout = s.TorrentDisconnectTimeout;
  // Below 31 seconds, zero and negative values included, the result is 5 minutes. From there it
  // rounds up: 31 gives 1 minute and 61 gives 2.
  if (timeout < 31) {
    l.idle_min = 5;
  } else {
    // Rounded up without the timeout + 59 overflowing.
    std::int64_t minutes = timeout / 60 + (timeout % 60 != 0 ? 1 : 0);
    l.idle_min = static_cast<std::uint64_t>(std::min<std::int64_t>(minutes, 1440));
  }
  return l;
}

// Values too large for the signed type stop at its maximum instead of turning negative.
std::int64_t as_signed(std::uint64_t v) {
  return static_cast<std::int64_t>(
      std::min<std::uint64_t>(v, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
}

}  // namespace

std::uint64_t engine_payload_total_mb(std::uint64_t budget_mb) { return split_memory_budget(budget_mb).payload_mb; }

EngineLimits engine_limits_at_start(std::uint64_t mem_total_mb, const CorvantaSettings& settings) {
  return derive(mem_total_mb, settings, Bounds{1, 1, false});
}

EngineLimitsPatch engine_limits_patch(const ServerConfig& config, const CorvantaSettings& settings) {
  // A budget under 64 counts as 64 here, while the start derivation goes down to 1.
  EngineLimits l = derive(config.mem_total_mb, settings, Bounds{64, kMinPerTorrentMb, true});
  EngineLimitsPatch p;
  p.mem_per_torrent_mb = l.mem_per_torrent_mb;
  p.readahead_mb = l.readahead_mb;
  p.upload_kbit = as_signed(l.upload_kbit);
  p.download_kbit = as_signed(l.download_kbit);
  p.connections = as_signed(l.connections);
  p.conns_per_torrent = as_signed(l.conns_per_torrent);
  p.idle_min = as_signed(l.idle_min);
  return p;
}

}  // namespace corvanta::http_torrents
