/*
 * Walks the engine's torrents once: for each valid hash it saves the active peers, stores the
 * torrent blob if the database lacks one, then either refreshes the use of a torrent with readers
 * or considers lowering the connection limit of one without. The steps share one TorrentContext,
 * whose last-use times and limit sets are guarded by two mutexes held only in short scopes, never
 * across a co_await. The hashes met on the way are collected, and only a complete walk ends by
 * pruning the bookkeeping of hashes the engine no longer lists.
 */
#include "maintenance/maintenance_pass.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "auth/infohash.hpp"
#include "db/blocking.hpp"
#include "db/peer_cache.hpp"
#include "db/torrent_rows.hpp"
#include "ffi/engine_ops.hpp"
#include "http_torrents/torrent_ops.hpp"

namespace corvanta::maintenance {
namespace {

using boost::asio::awaitable;

// Closures are named before they go into a co_await: g++ 12 destroys a
// closure temporary of a co_await expression twice.

std::shared_ptr<TorrentContext> context_of(const SharedAppState& app) {
  // The app's own context wins and the one held by ops is the fallback. Null means there is
  // nothing to maintain.
  if (!app) return nullptr;
  if (app->torrents) return app->torrents;
  return app->ops ? app->ops->torrents : nullptr;
}

// Clamps the setting to 1..1000 before narrowing it: 0 becomes 1, 5000 becomes 1000, and missing
// settings give 100.
std::int32_t owner_connection_limit(const TorrentContext& ctx) {
  const auto settings = ctx.db.current_settings();
  const std::int64_t wanted = settings ? settings->ConnectionsLimit : 100;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(wanted, 1, 1000));
}

awaitable<void> save_active_peers(const TorrentContext& ctx, const EngineTorrentStatus& status,
                                  const std::string& hash) {
  if (status.active_peers < 1 && status.connected_seeders < 1) co_return;
  auto peers = co_await export_engine_peers(ctx.engine, hash);
  if (!peers) co_return;
  auto work = [hash, peers = std::move(peers).value()](Db& d) { return save_peers(d, hash, peers); };
  auto saved = co_await run_blocking(ctx.db, std::move(work));
  (void)saved;  // best effort
}

awaitable<void> store_blob_once(const TorrentContext& ctx, const EngineTorrentStatus& status,
                                const std::string& hash, const async::CancelToken& stop) {
  if (status.file_stats.empty()) co_return;  // metadata not known yet
  auto ask = [hash](Db& d) -> Result<bool> { return torrent_blob_missing(d, hash); };
  auto missing = co_await run_blocking(ctx.db, std::move(ask));
  // Asking first avoids exporting a torrent whose blob is already stored; a failed query ends the
  // step as well.
  if (!missing || !*missing || stop.cancelled()) co_return;
  auto exported = co_await export_engine_torrent(ctx.engine, hash);
  if (!exported || exported->empty() || stop.cancelled()) co_return;
  auto store = [hash, bytes = std::move(exported).value()](Db& d) {
    return store_torrent_blob_once(d, hash, bytes);
  };
  auto stored = co_await run_blocking(ctx.db, std::move(store));
  (void)stored;  // best effort
}

// Lowers the limit of a torrent unused for longer than the threshold, once
// until touch_torrent restores it.
awaitable<void> limit_if_idle(const TorrentContext& ctx, const std::string& hash,
                              std::uint64_t now_ms, const MaintenanceOptions& options) {
  std::uint64_t last_use = 0;
  {
    std::lock_guard lock(*ctx.last_use_mu);
    // try_emplace keeps an existing time and otherwise records now_ms, so a hash met for the first
    // time starts with an idle time of 0.
    last_use = ctx.last_use_ms->try_emplace(hash, now_ms).first->second;
  }
  // A stored time later than now_ms would make the unsigned difference wrap to a huge idle time,
  // so it counts as 0. With a threshold of 600000, an idle time of exactly 600000 still returns
  // below.
  const std::uint64_t idle_for = now_ms > last_use ? now_ms - last_use : 0;
  if (idle_for <= options.idle_after_ms) co_return;
  bool lowered = false;
  {
    std::lock_guard lock(*ctx.full_limit_mu);
    // insert gives false for a hash that is already limited, so a later pass does not send the
    // limit again. The hash leaves the full-limit set under the same lock.
    lowered = ctx.idle_limited_hashes->insert(hash).second;
    if (lowered) ctx.full_limit_hashes->erase(hash);
  }
  if (!lowered) co_return;
  auto set = co_await set_engine_connections(ctx.engine, hash, options.idle_connections);
  (void)set;
  // A read that came in while the lower limit was on its way has restored
  // the owner's limit already, possibly before the engine took ours: send
  // the owner's limit again so the reader is not left with the small one.
  bool restored_meanwhile = false;
  {
    std::lock_guard lock(*ctx.full_limit_mu);
    restored_meanwhile = ctx.idle_limited_hashes->count(hash) == 0;
  }
  if (restored_meanwhile) {
    auto again = co_await set_engine_connections(ctx.engine, hash, owner_connection_limit(ctx));
    (void)again;
  }
}

void prune_absent(const TorrentContext& ctx, const std::set<std::string>& seen) {
  auto absent = [&seen](const std::string& h) { return seen.count(h) == 0; };
  {
    std::lock_guard lock(*ctx.last_use_mu);
    std::erase_if(*ctx.last_use_ms, [&](const auto& entry) { return absent(entry.first); });
  }
  std::lock_guard lock(*ctx.full_limit_mu);
  std::erase_if(*ctx.idle_limited_hashes, absent);
  std::erase_if(*ctx.full_limit_hashes, absent);
}

}  // namespace

awaitable<void> maintenance_pass(SharedAppState app, std::uint64_t now_ms,
                                 MaintenanceOptions options, async::CancelToken stop) {
  auto ctx = context_of(app);
  if (!ctx || !ctx->engine || stop.cancelled()) co_return;
  auto listed = co_await list_engine_torrents(ctx->engine);
  // Returning here also skips the pruning: after a failed listing seen would be empty and every
  // hash would look absent.
  if (!listed || stop.cancelled()) co_return;

  std::set<std::string> seen;
  for (const auto& status : listed.value()) {
    auto hash = auth::canonical_infohash(status.hash);
    if (!hash) continue;
    seen.insert(*hash);

    co_await save_active_peers(*ctx, status, *hash);
    if (stop.cancelled()) co_return;
    co_await store_blob_once(*ctx, status, *hash, stop);
    if (stop.cancelled()) co_return;
    if (status.active_readers != 0) {
      co_await http_torrents::touch_torrent(ctx, *hash);
    } else {
      co_await limit_if_idle(*ctx, *hash, now_ms, options);
    }
    if (stop.cancelled()) co_return;
  }
  prune_absent(*ctx, seen);
}

}  // namespace corvanta::maintenance

namespace corvanta {

boost::asio::awaitable<void> run_maintenance_pass(SharedAppState app, std::uint64_t now_ms,
                                                  MaintenanceOptions options) {
  co_await maintenance::maintenance_pass(std::move(app), now_ms, std::move(options), {});
}

}  // namespace corvanta
