/*
 * Validates a JSON patch of live limits and passes the results to the callbacks in LimitsTargets.
 * Apart from idle_min, values are collected first and handed over only after every key has passed,
 * so a bad key leaves those limits as they were. Callbacks that are not set are skipped.
 */
#include "config/limits_patch.hpp"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "config/config.hpp"

namespace cv::engine {

// The sixth overtakes the fixed minimum above 96 MiB: a total of 64 MiB gives 80 MiB, and 1200 MiB
// gives 1400 MiB.
std::int64_t process_budget_for(std::int64_t total) {
  if (total <= 0) return total;
  return total + std::max(total / 6, kLeastInFlight);
}

namespace {

std::int32_t rate_from_kbit(std::int64_t kbit) {
  // One kbit/s is 125 bytes/s, so 5000 becomes 625000. The product is formed in 64 bits and
  // capped, because the largest accepted input would exceed 32 bits.
  return static_cast<std::int32_t>(
      std::min<std::int64_t>(kbit * 125, std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

Outcome<bool> apply_limits_patch(std::string_view text, const LimitsTargets& t) {
  using Result = Outcome<bool>;
  // Exceptions are turned off, so malformed text gives a discarded value, which the object test
  // below also refuses.
  const auto doc = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (!doc.is_object()) return Result::failure(kCodeBadConfig, "config_json must be a JSON object");

  // Starting from the current limits lets a patch name one size and keep the other two.
  MemoryLimits mem = t.current_memory ? t.current_memory() : MemoryLimits{};
  bool memory_given = false;
  SessionLimits session;
  std::optional<std::int32_t> conns_per_torrent;
  std::int64_t v = 0;
  auto fail = [](const char* key) {
    return Result::failure(kCodeBadConfig, std::string("invalid ") + key);
  };
  struct Key {
    const char* name;
    std::int64_t low, high;
  };
  auto check = [&](const Key& k, auto&& effect) -> bool {
    v = 0;
    if (!json_int_in_range(doc, k.name, k.low, k.high, v)) return false;
    // The effect must run only for a present key, since an absent one passes the check with v at
    // 0.
    if (doc.contains(k.name)) effect(v);
    return true;
  };

  if (!check({"mem_total_mb", 64, 1048576}, [&](std::int64_t x) { mem.total = x * kMiB; memory_given = true; }))
    return fail("mem_total_mb");
  if (!check({"mem_per_torrent_mb", 32, 1048576},
             [&](std::int64_t x) { mem.per_torrent = x * kMiB; memory_given = true; }))
    return fail("mem_per_torrent_mb");
  if (!check({"readahead_mb", 4, 1048576}, [&](std::int64_t x) { mem.readahead = x * kMiB; memory_given = true; }))
    return fail("readahead_mb");
  if (!check({"connections", 1, 100000},
             [&](std::int64_t x) { session.connections_limit = static_cast<std::int32_t>(x); }))
    return fail("connections");
  // 0 kbit/s means "almost nothing": 1 byte/s, libtorrent's 0 would be unlimited.
  if (!check({"upload_kbit", 0, 100000000},
             [&](std::int64_t x) { session.upload_rate_limit = x == 0 ? 1 : rate_from_kbit(x); }))
    return fail("upload_kbit");
  if (!check({"download_kbit", 0, 100000000},
             [&](std::int64_t x) { session.download_rate_limit = x == 0 ? 0 : rate_from_kbit(x); }))
    return fail("download_kbit");
  if (!check({"idle_min", 1, 1000000}, [&](std::int64_t x) {
        if (t.set_idle_min) t.set_idle_min(static_cast<std::int32_t>(x));
      }))
    return fail("idle_min");
  if (!check({"conns_per_torrent", 1, 10000},
             [&](std::int64_t x) { conns_per_torrent = static_cast<std::int32_t>(x); }))
    return fail("conns_per_torrent");

  if (memory_given) {
    // The order matters, as each limit is capped by the one settled before it. Lowering the total
    // from 8192 to 128 MiB also pulls a 256 MiB per-torrent limit down to 128, while a read-ahead
    // of 64 stays.
    mem.total = std::max<std::int64_t>(mem.total, 64 * kMiB);
    mem.per_torrent = std::min(std::max<std::int64_t>(mem.per_torrent, 32 * kMiB), mem.total);
    mem.readahead = std::min(std::max<std::int64_t>(mem.readahead, 4 * kMiB), mem.per_torrent);
    if (t.set_memory) t.set_memory(mem);
    if (t.set_disk_budget) t.set_disk_budget(mem.per_torrent, mem.readahead, process_budget_for(mem.total));
  }
  if ((session.connections_limit || session.upload_rate_limit || session.download_rate_limit) &&
      t.apply_session)
    t.apply_session(session);
  if (conns_per_torrent && t.set_conns_per_torrent) t.set_conns_per_torrent(*conns_per_torrent);
  return Result::success(true);
}

}  // namespace cv::engine
