// Engine limits derived from the owner's settings, at start and as a live patch.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>

#include "ffi/engine_documents.hpp"
#include "http_torrents/engine_limits.hpp"

namespace corvanta::http_torrents {
namespace {

using Tweak = std::function<void(CorvantaSettings&)>;

CorvantaSettings with(const Tweak& tweak) {
  CorvantaSettings s = settings_defaults();
  if (tweak) tweak(s);
  return s;
}

EngineLimits from_patch(const EngineLimitsPatch& p) {
  EXPECT_FALSE(p.mem_total_mb.has_value());  // the engine keeps its total
  EngineLimits l;
  l.mem_per_torrent_mb = p.mem_per_torrent_mb.value_or(0);
  l.readahead_mb = p.readahead_mb.value_or(0);
  l.upload_kbit = static_cast<std::uint64_t>(p.upload_kbit.value_or(-1));
  l.download_kbit = static_cast<std::uint64_t>(p.download_kbit.value_or(-1));
  l.connections = static_cast<std::uint64_t>(p.connections.value_or(-1));
  l.conns_per_torrent = static_cast<std::uint64_t>(p.conns_per_torrent.value_or(-1));
  l.idle_min = static_cast<std::uint64_t>(p.idle_min.value_or(-1));
  return l;
}

EngineLimits patch_limits(std::uint64_t budget, const CorvantaSettings& s) {
  ServerConfig config;
  config.mem_total_mb = budget;
  return from_patch(engine_limits_patch(config, s));
}

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

TEST(EngineLimits, DefaultsGiveTheSameValuesAtStartAndLive) {
  const EngineLimits want{512, 64, 5000, 0, 400, 100, 5};
  EXPECT_EQ(engine_limits_at_start(4096, settings_defaults()), want);
  EXPECT_EQ(patch_limits(4096, settings_defaults()), want);
}

// Each row changes one thing of the defaults with a budget of 4096 MiB; the
// fields not named keep their default values (512, 64, 5000, 0, 400, 100, 5).
TEST(EngineLimits, SettingsMapOntoEngineUnits) {
  const struct {
    const char* name;
    Tweak tweak;
    EngineLimits want;
  } cases[] = {
      {"cache 256 MiB", [](auto& s) { s.CacheSize = 268435456; }, {256, 64, 5000, 0, 400, 100, 5}},
      {"cache 0 counts as 32", [](auto& s) { s.CacheSize = 0; }, {32, 15, 5000, 0, 400, 100, 5}},
      {"negative cache", [](auto& s) { s.CacheSize = -5; }, {32, 15, 5000, 0, 400, 100, 5}},
      {"huge cache capped by the payload's share", [](auto& s) { s.CacheSize = kMax; },
       {3003, 64, 5000, 0, 400, 100, 5}},  // 4096 less 512 for HLS, 80 beside and 501 in flight
      {"read-ahead 5 %", [](auto& s) { s.ReaderReadAhead = 5; }, {512, 12, 5000, 0, 400, 100, 5}},
      {"read-ahead below 5 counts as 5", [](auto& s) { s.ReaderReadAhead = -40; },
       {512, 12, 5000, 0, 400, 100, 5}},
      {"read-ahead above 100", [](auto& s) { s.ReaderReadAhead = 1000; },
       {512, 64, 5000, 0, 400, 100, 5}},
      {"upload 0 gives 2000", [](auto& s) { s.UploadRateLimit = 0; }, {512, 64, 2000, 0, 400, 100, 5}},
      {"upload negative gives 2000", [](auto& s) { s.UploadRateLimit = -1; },
       {512, 64, 2000, 0, 400, 100, 5}},
      {"upload just below the cap", [](auto& s) { s.UploadRateLimit = 12499999; },
       {512, 64, 99999992, 0, 400, 100, 5}},
      {"upload at the cap", [](auto& s) { s.UploadRateLimit = 12500000; },
       {512, 64, 100000000, 0, 400, 100, 5}},
      {"upload saturates instead of wrapping", [](auto& s) { s.UploadRateLimit = kMax; },
       {512, 64, 100000000, 0, 400, 100, 5}},
      {"upload whose × 8 wraps to a small number", [](auto& s) { s.UploadRateLimit = (kMax / 4) + 1; },
       {512, 64, 100000000, 0, 400, 100, 5}},
      {"download 20,000,000", [](auto& s) { s.DownloadRateLimit = 20000000; },
       {512, 64, 5000, 100000000, 400, 100, 5}},
      {"download saturates", [](auto& s) { s.DownloadRateLimit = kMax; },
       {512, 64, 5000, 100000000, 400, 100, 5}},
      {"download negative is unlimited", [](auto& s) { s.DownloadRateLimit = kMin; },
       {512, 64, 5000, 0, 400, 100, 5}},
      {"download 1 KB/s", [](auto& s) { s.DownloadRateLimit = 1; }, {512, 64, 5000, 8, 400, 100, 5}},
      {"connections 0", [](auto& s) { s.ConnectionsLimit = 0; }, {512, 64, 5000, 0, 200, 1, 5}},
      {"connections 5000", [](auto& s) { s.ConnectionsLimit = 5000; },
       {512, 64, 5000, 0, 4000, 1000, 5}},
      {"connections 51", [](auto& s) { s.ConnectionsLimit = 51; }, {512, 64, 5000, 0, 204, 51, 5}},
      {"connections huge", [](auto& s) { s.ConnectionsLimit = kMax; },
       {512, 64, 5000, 0, 4000, 1000, 5}},
      {"timeout 31 s", [](auto& s) { s.TorrentDisconnectTimeout = 31; }, {512, 64, 5000, 0, 400, 100, 1}},
      {"timeout 3600 s", [](auto& s) { s.TorrentDisconnectTimeout = 3600; },
       {512, 64, 5000, 0, 400, 100, 60}},
      {"timeout 3601 s rounds up", [](auto& s) { s.TorrentDisconnectTimeout = 3601; },
       {512, 64, 5000, 0, 400, 100, 61}},
      {"timeout 1,000,000 s", [](auto& s) { s.TorrentDisconnectTimeout = 1000000; },
       {512, 64, 5000, 0, 400, 100, 1440}},
      {"timeout at the largest value", [](auto& s) { s.TorrentDisconnectTimeout = kMax; },
       {512, 64, 5000, 0, 400, 100, 1440}},
      {"timeout negative", [](auto& s) { s.TorrentDisconnectTimeout = kMin; },
       {512, 64, 5000, 0, 400, 100, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = with(c.tweak);
    EXPECT_EQ(engine_limits_at_start(4096, s), c.want);
    EXPECT_EQ(patch_limits(4096, s), c.want);
  }
}

// Small budgets are where the start values and the live patch part ways.
TEST(EngineLimits, SmallBudgetsBoundStartAndPatchDifferently) {
  const struct {
    std::uint64_t budget;
    std::int64_t cache;
    std::uint64_t start_mem, start_readahead, patch_mem, patch_readahead;
  } cases[] = {
      {16, 0, 1, 1, 32, 15},      // start: half of the 12 MiB HLS leaves is in flight; patch: never below 32 / 64 MiB budget
      {0, 0, 1, 1, 32, 15},       // a budget of 0 counts as 1 at start
      {1, 536870912, 1, 1, 32, 15},
      {3, 536870912, 1, 1, 32, 15},  // 3 × 3 / 8 is 1
      {100, 0, 21, 9, 32, 15},
      {64, 536870912, 8, 3, 32, 15},
      {256, 536870912, 96, 45, 96, 45},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("budget " + std::to_string(c.budget));
    auto s = with([&](auto& s) { s.CacheSize = c.cache; });
    auto start = engine_limits_at_start(c.budget, s);
    auto live = patch_limits(c.budget, s);
    EXPECT_EQ(start.mem_per_torrent_mb, c.start_mem);
    EXPECT_EQ(start.readahead_mb, c.start_readahead);
    EXPECT_EQ(live.mem_per_torrent_mb, c.patch_mem);
    EXPECT_EQ(live.readahead_mb, c.patch_readahead);
  }
}

// The split of the budget, as the README gives it: HLS, the 80 MiB beside,
// the payload and the engine's writes in flight above it fit the budget from
// kMemorySmallestFittingMb on (smaller budgets keep half of what HLS leaves
// for the payload and its writes in flight); no budget wraps a part, in MiB
// or in bytes.
TEST(MemorySplit, PartsFitTheBudgetAndSaturate) {
  constexpr std::uint64_t kHuge = std::uint64_t{1} << 47;
  constexpr std::uint64_t kMaxBudget = std::numeric_limits<std::uint64_t>::max();
  const struct {
    std::uint64_t budget;
    std::uint64_t hls, payload, in_flight;
  } cases[] = {
      {0, 1, 1, 16},
      {1, 1, 1, 16},
      {16, 4, 1, 16},
      {64, 16, 8, 16},  // half of what HLS leaves, less the writes in flight
      {100, 25, 21, 16},
      {210, 52, 63, 16},  // one short of fitting
      {211, 52, 63, 16},  // the smallest budget whose parts fit
      {256, 64, 96, 16},
      {512, 64, 315, 53},  // a sixth of the payload, rounded up
      {576, 72, 363, 61},
      {1024, 128, 699, 117},
      {4096, 512, 3003, 501},
      {kHuge, 17592186044416u, 105553116266427u, 17592186044405u},  // its HLS part in bytes wrapped to 0
      {kMaxBudget, 2305843009213693951u, 13835058055282163643u, 2305843009213693941u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("budget " + std::to_string(c.budget));
    const auto split = split_memory_budget(c.budget);
    EXPECT_EQ(split.hls_mb, c.hls);
    EXPECT_EQ(split.payload_mb, c.payload);
    EXPECT_EQ(split.in_flight_mb, c.in_flight);
    EXPECT_EQ(split.beside_mb, kMemoryBesidePayloadMb);
    EXPECT_EQ(engine_payload_total_mb(c.budget), split.payload_mb);
    // The engine's allowance for a payload of that size (a sixth, at least
    // 16 MiB), in whole MiB rounded up.
    EXPECT_EQ(split.in_flight_mb, std::max<std::uint64_t>((split.payload_mb + 5) / 6, kMemoryLeastInFlightMb));
    EXPECT_GE(split.payload_mb, 1u);
    EXPECT_GT(mib_to_bytes(split.hls_mb), 0u);
    EXPECT_GE(mib_to_bytes(split.hls_mb), split.hls_mb);
    // Added without wrapping.
    const unsigned __int128 parts = static_cast<unsigned __int128>(split.hls_mb) + split.payload_mb +
                                    split.in_flight_mb + split.beside_mb;
    if (c.budget >= kMemorySmallestFittingMb) {
      EXPECT_TRUE(parts <= c.budget);
      EXPECT_TRUE(parts + 2 >= c.budget);  // rounding leaves at most a MiB or two
    } else {
      EXPECT_TRUE(parts > c.budget);
    }
  }
  EXPECT_EQ(mib_to_bytes(std::uint64_t{1} << 44), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(mib_to_bytes(kMaxBudget), kMaxBudget);
  EXPECT_EQ(mib_to_bytes(64), std::uint64_t{64} << 20);
}

// The per-torrent memory follows the payload's share, at start and live.
TEST(EngineLimits, PerTorrentMemoryIsThePayloadShare) {
  const auto huge_cache = with([](auto& s) { s.CacheSize = kMax; });
  for (const std::uint64_t budget : {64u, 128u, 160u, 161u, 256u, 512u, 1024u, 4096u}) {
    SCOPED_TRACE("budget " + std::to_string(budget));
    const std::uint64_t total = engine_payload_total_mb(budget);
    // The live patch never goes below 32 MiB a torrent.
    const auto start = engine_limits_at_start(budget, huge_cache), live = patch_limits(budget, huge_cache);
    EXPECT_EQ(start.mem_per_torrent_mb, total);
    EXPECT_EQ(live.mem_per_torrent_mb, std::max<std::uint64_t>(total, 32));
    for (const auto& got : {start, live}) EXPECT_LE(got.readahead_mb, got.mem_per_torrent_mb);
    // A cache smaller than the payload's share is taken as set.
    if (total >= 32)
      EXPECT_EQ(engine_limits_at_start(budget, with([](auto& s) { s.CacheSize = 33554432; })).mem_per_torrent_mb,
                32u);
  }
}

// The patch's read-ahead never falls below min(cap, 4), the start value may.
TEST(EngineLimits, PatchReadaheadFloor) {
  auto s = with([](auto& s) {
    s.CacheSize = 0;
    s.ReaderReadAhead = 5;
  });
  EXPECT_EQ(engine_limits_at_start(4096, s).readahead_mb, 1u);  // 5 × 32 / 200 = 0 → 1
  EXPECT_EQ(patch_limits(4096, s).readahead_mb, 4u);
}

TEST(EngineLimits, PatchDocumentCarriesSevenKeysWithoutTotal) {
  ServerConfig config;
  config.mem_total_mb = 4096;
  EXPECT_EQ(serialize_limits_patch(engine_limits_patch(config, settings_defaults())),
            R"({"mem_per_torrent_mb":512,"readahead_mb":64,"upload_kbit":5000,"download_kbit":0,)"
            R"("connections":400,"conns_per_torrent":100,"idle_min":5})");
}

}  // namespace
}  // namespace corvanta::http_torrents
