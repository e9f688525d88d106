/*
 * Brackets an engine add so that a failed one can be taken back: guard_add locks the hash and
 * notes whether the engine held it, and undo_add acts on that note.
 */
#include "http_torrents/add_guard.hpp"

#include "ffi/engine_ops.hpp"

namespace corvanta::http_torrents {

boost::asio::awaitable<AddGuard> guard_add(std::shared_ptr<TorrentContext> ctx,
                                           std::optional<std::string> expected) {
  AddGuard guard;
  // The default guard counts as held and has no hash, so undo_add then removes nothing.
  if (!ctx || !expected) co_return guard;
  auto permit = co_await ctx->add_locks->lock_for(*expected)->acquire();
  if (!permit) co_return guard;
  guard.lock = std::move(*permit);
  auto held = co_await get_engine_torrent(ctx->engine, *expected, 0);
  // Only a clear "not held" lets an undo remove it.
  guard.held_before = held || held.error().kind != kFfiNotHeld;
  guard.hash = std::move(expected);
  co_return guard;
}

boost::asio::awaitable<void> undo_add(std::shared_ptr<TorrentContext> ctx, const AddGuard& guard,
                                      const std::string& added) {
  // Another hash is left alone, since the lock covers only the expected one.
  if (!ctx || guard.held_before || !guard.hash || *guard.hash != added) co_return;
  if (ctx->before_undo) co_await ctx->before_undo();
  auto removed = co_await remove_engine_torrent(ctx->engine, added);
  (void)removed;
}

}  // namespace corvanta::http_torrents
