#include "http_torrents/link_resolve.hpp"

#include "auth/infohash.hpp"
#include "db/blocking.hpp"
#include "ffi/engine_ops.hpp"
#include "http_torrents/peer_sync.hpp"
#include "http_torrents/torrent_url.hpp"
#include "lib/white_space.hpp"

namespace corvanta::http_torrents {
namespace {

boost::asio::awaitable<std::optional<TorrentRecord>> read_stored_record(Db db, std::string hash) {
  auto work = [hash](Db& d) { return get_torrent_record(d, hash); };
  auto got = co_await run_blocking(db, std::move(work));
  if (!got) co_return std::nullopt;
  co_return std::move(got.value());
}

boost::asio::awaitable<std::optional<Bytes>> stored_blob(Db db, std::string hash) {
  auto work = [hash](Db& d) { return load_torrent_blob(d, hash); };
  auto got = co_await run_blocking(db, std::move(work));
  if (!got || !got.value() || got.value()->empty()) co_return std::nullopt;
  co_return std::move(*got.value());
}

}  // namespace

ApiResult<std::string> resolve_stream_link(SharedOps ops, std::string link, std::string requester) {
  const std::string text(trim_white_space(link));
  if (text.empty()) co_return err(api_bad_request("Missing torrent link"));
  if (is_http_url(text)) {
    auto added = co_await add_link_for(ops, text, std::move(requester));
    if (!added) co_return err(std::move(added).error());
    if (added->hash.empty()) co_return err(api_bad_request("Missing torrent hash"));
    co_return std::move(added->hash);
  }
  auto hash = auth::link_to_infohash(text);
  if (!hash) co_return err(api_bad_request("Invalid torrent link or infohash"));
  auto& ctx = ops->torrents;
  ctx->known_hashes->insert_link(*hash);
  co_await touch_torrent(ctx, *hash);

  {
    // Looked at under the add lock: a failing add holds it from before its
    // engine add until its undo, so a torrent seen held here is none that
    // such an add still removes. Free at once unless an add or re-add of
    // this hash is in flight, whose end this request then waits for.
    auto lock = ctx->add_locks->lock_for(*hash);
    auto permit = lock->try_acquire();
    if (!permit) {
      auto waited = co_await lock->acquire();
      if (!waited) co_return err(api_error(500, "add lock closed"));
      permit.emplace(std::move(*waited));
    }
    auto held = co_await get_engine_torrent(ctx->engine, *hash, 0);
    if (held) co_return std::move(*hash);
    if (held.error().kind != kFfiNotHeld) co_return err(api_error_from_ffi(held.error()));
  }

  auto record = co_await read_stored_record(ctx->db, *hash);
  if (record) {
    auto again = co_await ensure_torrent_held(ops, std::move(*record), 0);
    if (!again) co_return err(std::move(again).error());
    co_return std::move(*hash);
  }
  std::optional<EngineTorrentStatus> added;
  {
    // Under the add lock: a failing add of the same torrent that is undoing
    // itself must not remove the one this request plays.
    auto permit = co_await ctx->add_locks->lock_for(*hash)->acquire();
    if (!permit) co_return err(api_error(500, "add lock closed"));
    auto got = co_await add_to_engine(ops, text, "");
    if (!got) co_return err(std::move(got).error());
    added.emplace(std::move(*got));
  }
  co_await connect_cached_peers(ctx, *hash);
  if (added->file_stats.empty()) start_peer_cache_task(ops, *hash);
  co_return std::move(*hash);
}

namespace {

// Under the hash's add lock: the engine's status, re-adding the stored
// torrent when the engine does not hold it. No metadata wait here, so the
// lock is held only as long as the add.
ApiResult<EngineTorrentStatus> hold_now(SharedOps ops, TorrentRecord record, std::string hash) {
  auto& ctx = ops->torrents;
  auto permit = co_await ctx->add_locks->lock_for(hash)->acquire();
  if (!permit) co_return err(api_error(500, "add lock closed"));
  // Someone else may have added it while this one waited for the lock.
  auto held = co_await get_engine_torrent(ctx->engine, hash, 0);
  if (held) co_return std::move(*held);

  std::optional<Bytes> bytes;
  if (record.torrent_blob && !record.torrent_blob->empty()) {
    bytes = std::move(record.torrent_blob);
  } else {
    bytes = co_await stored_blob(ctx->db, hash);
  }
  if (bytes) {
    auto added = co_await add_engine_torrent_file(ctx->engine, std::move(*bytes), record.title);
    // A stored copy the engine refuses, or one of another torrent, must not
    // leave the torrent unplayable: the link or hash is added instead.
    if (added && auth::canonical_infohash(added->hash) == hash) co_return std::move(*added);
  }
  const std::string link(trim_white_space(record.link));
  auto added = co_await add_to_engine(ops, link.empty() ? hash : link, record.title);
  if (!added) co_return err(std::move(added).error());
  co_return std::move(*added);
}

}  // namespace

ApiResult<EngineTorrentStatus> ensure_torrent_held(SharedOps ops, TorrentRecord record,
                                                   std::int64_t wait_ms, SharedCancelFlag cancel,
                                                   WaitAsker asker) {
  auto hash = auth::canonical_infohash(record.hash);
  if (!hash) co_return err(api_bad_request("Invalid torrent link or infohash"));
  auto& ctx = ops->torrents;
  auto status = co_await hold_now(ops, std::move(record), *hash);
  if (!status) co_return err(std::move(status).error());
  co_await connect_cached_peers(ctx, *hash);
  if (wait_ms > 0 && status->file_stats.empty()) {
    auto waited = co_await get_engine_torrent(ctx->engine, *hash, wait_ms, cancel, std::move(asker));
    if (waited) co_return std::move(*waited);
  }
  co_return std::move(*status);
}

}  // namespace corvanta::http_torrents
