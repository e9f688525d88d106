#include "http_torrents/peer_sync.hpp"

#include <boost/asio/co_spawn.hpp>
#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>

#include "async/timeout.hpp"
#include "auth/infohash.hpp"
#include "db/blocking.hpp"
#include "db/info_cache.hpp"
#include "db/peer_cache.hpp"
#include "ffi/engine_documents.hpp"
#include "ffi/engine_ops.hpp"
#include "http_torrents/status_assembly.hpp"

namespace corvanta::http_torrents {
namespace {

using boost::asio::awaitable;

// What one step of a background task needs, taken from the context only for
// that step; none once the context is gone or the engine is stopping. An
// engine step takes no Db: a task waiting in the engine must not keep the
// database open after its context is gone.
std::optional<SharedEngine> live_engine(const WeakTorrentContext& weak) {
  auto ctx = weak.lock();
  if (!ctx || !ctx->engine || ctx->engine->stopping.load()) return std::nullopt;
  return ctx->engine;
}

std::optional<Db> live_db(const WeakTorrentContext& weak) {
  auto ctx = weak.lock();
  if (!ctx || !ctx->engine || ctx->engine->stopping.load()) return std::nullopt;
  return ctx->db;
}

// Closures below are named before they go into a co_await: g++ 12 destroys
// a closure temporary of a co_await expression twice.

awaitable<void> store_blob(Db db, std::string hash, Bytes bytes) {
  if (bytes.empty()) co_return;
  auto work = [hash = std::move(hash), bytes = std::move(bytes)](Db& d) {
    return store_torrent_data(d, hash, bytes);
  };
  auto stored = co_await run_blocking(db, std::move(work));
  (void)stored;  // best effort
}

awaitable<void> store_peers(Db db, std::string hash, std::vector<PeerEndpoint> peers) {
  if (peers.empty()) co_return;
  auto work = [hash = std::move(hash), peers = std::move(peers)](Db& d) {
    return save_peers(d, hash, peers);
  };
  auto saved = co_await run_blocking(db, std::move(work));
  (void)saved;  // best effort
}

std::optional<std::string> canonical(std::string_view hash) {
  return auth::canonical_infohash(hash);
}

// How often the task after an add looks for the metadata.
constexpr std::chrono::seconds kMetadataLookEvery{1};

// The status once it has the metadata, read every second for `wait_ms`:
// watched, not waited for, the task holds no place of the metadata waits
// (those are the requests') and the engine only for each read. None when
// the time passed, the engine went or began to stop, or the torrent left.
awaitable<std::optional<EngineTorrentStatus>> watch_metadata(const WeakTorrentContext& ctx, const std::string& hash,
                                                            std::int64_t wait_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    auto engine = live_engine(ctx);
    if (!engine) co_return std::nullopt;
    auto status = co_await get_engine_torrent(std::move(*engine), hash, 0);
    if (!status) co_return std::nullopt;
    if (!status->file_stats.empty()) co_return std::move(*status);
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) co_return std::nullopt;
    co_await async::sleep_for(std::min<std::chrono::steady_clock::duration>(left, kMetadataLookEvery));
  }
}

}  // namespace

awaitable<void> connect_cached_peers(SharedTorrentContext ctx, std::string hash) {
  auto h = canonical(hash);
  if (!ctx || !h) co_return;
  auto read = [h = *h](Db& d) {
    return recent_peers(d, h, kCachedPeerMaxAgeSecs, kCachedPeersToConnect);
  };
  auto peers = co_await run_blocking(ctx->db, std::move(read));
  if (!peers || peers->empty()) co_return;
  auto connected = co_await connect_engine_peers(ctx->engine, *h, serialize_peers(peers.value()));
  (void)connected;  // the engine dials what it can; nothing to report
}

awaitable<void> save_torrent_blob(SharedTorrentContext ctx, std::string hash, Bytes bytes) {
  auto h = canonical(hash);
  if (!ctx || !h) co_return;
  co_await store_blob(ctx->db, *h, std::move(bytes));
}

awaitable<void> sync_peer_cache_now(SharedTorrentContext ctx, std::string hash) {
  auto h = canonical(hash);
  if (!ctx || !h) co_return;
  auto peers = co_await export_engine_peers(ctx->engine, *h);
  if (peers) co_await store_peers(ctx->db, *h, std::move(peers).value());

  auto read = [h = *h](Db& d) { return load_info_blob(d, h); };
  auto cached = co_await run_blocking(ctx->db, std::move(read));
  // A failed read counts as not cached.
  if (cached && cached->has_value()) co_return;

  auto exported = co_await export_engine_torrent(ctx->engine, *h);
  if (exported) co_await store_blob(ctx->db, *h, std::move(exported).value());
}

awaitable<void> torrent_blob_task(WeakTorrentContext ctx, std::string hash) {
  auto h = canonical(hash);
  if (!h) co_return;
  auto engine = live_engine(ctx);
  if (!engine) co_return;
  auto exported = co_await export_engine_torrent(std::move(*engine), *h);
  if (!exported) co_return;
  auto db = live_db(ctx);
  if (!db) co_return;
  co_await store_blob(std::move(*db), *h, std::move(exported).value());
}

awaitable<void> peer_cache_task(WeakTorrentContext ctx, std::weak_ptr<PrewarmRegistry> prewarm,
                                std::string hash, std::int64_t wait_ms) {
  auto h = canonical(hash);
  if (!h) co_return;

  auto watched = co_await watch_metadata(ctx, *h, wait_ms);
  if (!watched) co_return;
  EngineTorrentStatus status = std::move(*watched);
  std::optional<SharedEngine> engine;

  if (status.active_readers == 0) {
    auto registry = prewarm.lock();
    auto held = ctx.lock();
    if (registry && held) prewarm_largest_file(*registry, held->engine, *h, status.file_stats);
  }

  engine = live_engine(ctx);
  if (!engine) co_return;
  auto peers = co_await export_engine_peers(std::move(*engine), *h);
  if (!peers) co_return;
  auto db = live_db(ctx);
  if (!db) co_return;
  co_await store_peers(std::move(*db), *h, std::move(peers).value());

  engine = live_engine(ctx);
  if (!engine) co_return;
  auto exported = co_await export_engine_torrent(std::move(*engine), *h);
  if (!exported) co_return;
  Bytes blob = std::move(exported).value();
  db = live_db(ctx);
  if (!db) co_return;
  co_await store_blob(*db, *h, blob);

  // Only the engine's facts are written: a user's change made meanwhile stays.
  TorrentRecord facts;
  facts.hash = *h;
  facts.name = status.name;
  facts.file_stats = std::move(status.file_stats);
  facts.torrent_size = status.torrent_size;
  if (!blob.empty()) facts.torrent_blob = std::move(blob);
  auto write = [facts = std::move(facts)](Db& d) { return update_torrent_engine_facts(d, facts); };
  auto written = co_await run_blocking(*db, std::move(write));
  (void)written;  // best effort
}

void spawn_blob_task(const boost::asio::any_io_executor& runtime, WeakTorrentContext ctx,
                     std::string hash) {
  boost::asio::co_spawn(runtime, torrent_blob_task(std::move(ctx), std::move(hash)),
                        [](std::exception_ptr) {});
}

void spawn_peer_cache_task(const boost::asio::any_io_executor& runtime, WeakTorrentContext ctx,
                           std::weak_ptr<PrewarmRegistry> prewarm, std::string hash) {
  boost::asio::co_spawn(runtime,
                        peer_cache_task(std::move(ctx), std::move(prewarm), std::move(hash)),
                        [](std::exception_ptr) {});
}

}  // namespace corvanta::http_torrents
