#pragma once
// Copies a torrent's peers and .torrent data between the engine and the
// database, so a torrent held once comes back quickly after a restart or a
// drop. All of it is best effort: every failure is dropped, nothing here
// ever fails a request.
//
// The spawned tasks hold the torrent context and the prewarm registry only
// weakly, so they never keep the engine alive past shutdown; they end when
// either is gone, when the engine is stopping, and on any engine error.
#include <utility>  // before Asio (g++ 12)

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "app_state/app_state.hpp"
#include "db/torrent_rows.hpp"
#include "app_state/prewarm.hpp"

namespace corvanta::http_torrents {

// Cached peers handed back to the engine: seen within a day, newest 64.
inline constexpr std::int64_t kCachedPeerMaxAgeSecs = 86400;
inline constexpr std::uint64_t kCachedPeersToConnect = 64;
// How long the task after an add waits for the metadata.
inline constexpr std::int64_t kPeerCacheMetadataWaitMs = 60000;

using SharedTorrentContext = std::shared_ptr<TorrentContext>;
using WeakTorrentContext = std::weak_ptr<TorrentContext>;

// Hands the recently seen peers of the hash to the engine; no engine call
// when there are none.
boost::asio::awaitable<void> connect_cached_peers(SharedTorrentContext ctx, std::string hash);

// Stores the .torrent bytes in the info cache and, while it has none, in
// the torrent's row. Empty bytes write nothing.
boost::asio::awaitable<void> save_torrent_blob(SharedTorrentContext ctx, std::string hash,
                                               Bytes bytes);

// Before a drop or removal, while the engine still holds the torrent: saves
// its peers, and its .torrent data unless the info cache has it already.
boost::asio::awaitable<void> sync_peer_cache_now(SharedTorrentContext ctx, std::string hash);

// Exports the .torrent data and stores it with save_torrent_blob.
boost::asio::awaitable<void> torrent_blob_task(WeakTorrentContext ctx, std::string hash);

// After an add without metadata: watches up to 60 s for it (holding no
// place of the metadata waits and no thread), prewarms the
// largest file when nobody reads, saves peers and .torrent data and brings
// the stored row (when there is one) up to date with the engine's facts.
boost::asio::awaitable<void> peer_cache_task(WeakTorrentContext ctx,
                                             std::weak_ptr<PrewarmRegistry> prewarm,
                                             std::string hash,
                                             std::int64_t wait_ms = kPeerCacheMetadataWaitMs);

// Detached starts of the two tasks on `runtime`; nothing waits for them.
void spawn_blob_task(const boost::asio::any_io_executor& runtime, WeakTorrentContext ctx,
                     std::string hash);
void spawn_peer_cache_task(const boost::asio::any_io_executor& runtime, WeakTorrentContext ctx,
                           std::weak_ptr<PrewarmRegistry> prewarm, std::string hash);

}  // namespace corvanta::http_torrents
