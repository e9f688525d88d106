/*
 * Brings a torrent into the engine from a link, an info-hash or a .torrent URL and keeps the
 * library row in step. add_torrent picks the path: a URL is fetched and its bytes are added,
 * another link goes through add_to_engine, which tries cached bytes first. Both paths yield an
 * Added, whose guard stays alive while the row is written and, if that fails, while the add is
 * undone. The last-use map and the limit sets are shared through TorrentContext and changed under
 * their mutexes.
 */
#include "http_torrents/torrent_ops.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <algorithm>
#include <variant>

#include "auth/infohash.hpp"
#include "db/blocking.hpp"
#include "http_torrents/add_guard.hpp"
#include "http_torrents/torrent_file_hash.hpp"
#include "ffi/engine_ops.hpp"
#include "http_torrents/peer_sync.hpp"
#include "http_torrents/status_assembly.hpp"
#include "http_torrents/torrent_url.hpp"
#include "lib/clock.hpp"
#include "lib/white_space.hpp"

namespace corvanta::http_torrents {
namespace {

constexpr std::string_view kMagnetPrefix = "magnet:";

std::string trimmed(std::string_view text) { return std::string(trim_white_space(text)); }

// Surrounding white space is ignored, but the prefix is case-sensitive, so "MAGNET:?xt=..." does
// not count.
bool counting_magnet(const std::optional<std::string>& magnet) {
  return magnet && trim_white_space(*magnet).starts_with(kMagnetPrefix);
}

boost::asio::awaitable<std::optional<Bytes>> load_cached_bytes(Db db, std::string hash) {
  auto work = [hash](Db& d) { return load_torrent_data(d, hash); };
  auto got = co_await run_blocking(db, std::move(work));
  // A read error, a missing row and empty bytes all become none, and add_to_engine then goes on
  // with the link itself.
  if (!got || !got.value() || got.value()->empty()) co_return std::nullopt;
  co_return std::move(*got.value());
}

// A failed read gives the same none as an absent row; callers cannot tell the two apart.
boost::asio::awaitable<std::optional<TorrentRecord>> read_record(Db db, std::string hash) {
  auto work = [hash](Db& d) { return get_torrent_record(d, hash); };
  auto got = co_await run_blocking(db, std::move(work));
  if (!got) co_return std::nullopt;
  co_return std::move(got.value());
}

// What the engine added, the link the stored row should remember, and what
// the engine held before.
struct Added {
  EngineTorrentStatus status;
  std::string link;
  std::optional<Bytes> torrent;
  // Travels with the result so that the guard taken before the engine add outlives the function
  // that took it.
  AddGuard guard;
};

ApiResult<Added> add_link_guarded(SharedOps ops, std::string link, std::string title) {
  // Must come before the engine add, which changes the very state the guard is meant to remember.
  auto guard = co_await guard_add(ops->torrents, auth::link_to_infohash(link));
  auto added = co_await add_to_engine(ops, link, std::move(title));
  if (!added) co_return err(std::move(added).error());
  co_return Added{std::move(*added), std::move(link), std::nullopt, std::move(guard)};
}

// The second chance of a URL add. With a usable magnet the given error is dropped and the magnet's
// own outcome counts; without one that error is the answer.
ApiResult<Added> magnet_fallback(SharedOps ops, ApiError error, std::optional<std::string> magnet,
                                 std::string title) {
  if (!counting_magnet(magnet)) co_return err(std::move(error));
  co_return co_await add_link_guarded(ops, trimmed(*magnet), std::move(title));
}

ApiResult<Added> add_from_url(SharedOps ops, std::string url, std::optional<std::string> magnet,
                              std::string title, std::string requester) {
  // With no guard for outbound requests nothing is fetched, so just a magnet sent along can still
  // succeed.
  if (!ops->guard) {
    co_return co_await magnet_fallback(
        ops, net_guard::api_error_from_fetch(net_guard::FetchError::blocked("outbound requests are not available")),
        std::move(magnet), std::move(title));
  }
  // The link handed out and stored is the caller's; only the fetch has the key.
  const std::string fetch_url = ops->source_keys ? ops->source_keys(url) : url;
  std::vector<net_guard::UrlOrigin> trusted;
  // Asked about fetch_url, the address really requested, which may differ from the caller's url.
  if (ops->trusted_origins) trusted = ops->trusted_origins(fetch_url);
  auto fetched = co_await fetch_torrent_url(*ops->guard, fetch_url, std::move(trusted), std::move(requester));
  if (!fetched) {
    co_return co_await magnet_fallback(ops, net_guard::api_error_from_fetch(fetched.error()),
                                       std::move(magnet), std::move(title));
  }
  // The URL led to a magnet. It replaces the URL as the link to remember, and the caller's own
  // magnet is not tried if this add fails.
  if (auto* redirected = std::get_if<RedirectedMagnet>(&fetched.value()))
    co_return co_await add_link_guarded(ops, redirected->link, std::move(title));
  auto& bytes = std::get<TorrentFileBytes>(fetched.value()).bytes;
  // Set when the engine refuses the bytes; it outlives the block below, whose end releases the
  // guard.
  std::optional<ApiError> refused;
  {
    // The hash is computed from the bytes because the guard is needed before the engine can report
    // one.
    auto guard = co_await guard_add(ops->torrents, torrent_file_infohash(bytes));
    auto added = co_await add_engine_torrent_file(ops->torrents->engine, bytes, title);
    if (added) {
      Added result{std::move(*added), url, std::nullopt, std::move(guard)};
      // The row then remembers a magnet built from the hash, so adding that link later needs no
      // fetch of the URL, and the bytes go along for the row. With an invalid hash the URL stays
      // as the link, but add_torrent ends such an add with an error.
      if (auto hash = auth::canonical_infohash(result.status.hash)) {
        result.link = "magnet:?xt=urn:btih:" + *hash;
        result.torrent = std::move(bytes);
      }
      co_return result;
    }
    refused = api_error_from_ffi(added.error());
  }
  // Outside the block: the fallback takes the add lock of its own hash.
  co_return co_await magnet_fallback(ops, std::move(*refused), std::move(magnet), std::move(title));
}

bool engine_usable(const TorrentContext& ctx) {
  return ctx.engine && !ctx.engine->stopping.load() && !ctx.engine->stopped.load();
}

}  // namespace

ApiResult<EngineTorrentStatus> add_to_engine(SharedOps ops, std::string link, std::string title) {
  const std::string text = trimmed(link);
  auto& ctx = *ops->torrents;
  // Cached bytes are looked up by info-hash, so a link that yields none goes straight to the plain
  // add below.
  if (auto hash = auth::link_to_infohash(text)) {
    auto data = co_await load_cached_bytes(ctx.db, *hash);
    if (data) {
      auto added = co_await add_engine_torrent_file(ctx.engine, std::move(*data), title);
      // Cached bytes of another torrent (or bytes the engine refuses) are
      // no answer for this link: the link itself is added instead.
      if (added && auth::canonical_infohash(added->hash) == hash) {
        // The link is added as well for what the cached bytes lack: its
        // trackers and the peers it names.
        if (text.starts_with(kMagnetPrefix) &&
            (text.find("tr=") != std::string::npos || text.find("x.pe=") != std::string::npos)) {
          // The result is dropped because the torrent is already in the engine from its cached
          // bytes; a failure here costs just the extra trackers and peers.
          auto trackers = co_await add_engine_link(ctx.engine, text, title);
          (void)trackers;
        }
        co_return std::move(*added);
      }
    }
  }
  auto bare = auth::canonical_infohash(text);
  // A bare info-hash goes to the engine in its canonical form, other links as trimmed text.
  auto added = co_await add_engine_link(ctx.engine, bare ? *bare : text, std::move(title));
  if (!added) co_return err(api_error_from_ffi(added.error()));
  co_return std::move(*added);
}

ApiResult<std::optional<TorrentRecord>> save_torrent_record(
    SharedOps ops, std::string hash, EngineTorrentStatus status,
    std::optional<std::vector<std::uint8_t>> torrent, std::string link,
    std::optional<std::string> title, std::optional<std::string> poster,
    std::optional<std::string> category, std::optional<std::string> data, bool save) {
  const EngineTorrentStatus& engine_status = status;
  auto stored = co_await read_record(ops->torrents->db, hash);
  // save decides just whether a row may be created: a stored row is merged and written even when
  // save is false.
  if (!save && !stored) co_return std::optional<TorrentRecord>{};
  TorrentMeta meta;
  meta.torrent = std::move(torrent);
  // Set even when the text is empty; the merge treats an empty link as not given and keeps the
  // stored one.
  meta.link = std::move(link);
  meta.title = std::move(title);
  meta.poster = std::move(poster);
  meta.category = std::move(category);
  meta.data = std::move(data);
  TorrentRecord merged = merge_stored_record(hash, engine_status, stored, meta);
  // Write and check run in one blocking job, so the check sees the row as just written. Its bool
  // tells whether the .torrent bytes are still missing.
  auto work = [merged](Db& d) -> Result<bool> {
    auto wrote = upsert_torrent_record(d, merged);
    if (!wrote) return err(std::move(wrote).error());
    return torrent_blob_missing(d, merged.hash);
  };
  auto wrote = co_await run_blocking(ops->torrents->db, std::move(work));
  if (!wrote) co_return err(api_error(500, wrote.error()));
  const bool has_bytes = merged.torrent_blob && !merged.torrent_blob->empty();
  // The export needs a known file list, no bytes in the merged record and none in the database.
  // Its start does not affect the result of the save.
  if (!merged.file_stats.empty() && !has_bytes && wrote.value()) start_blob_task(ops, hash);
  co_return std::optional<TorrentRecord>(std::move(merged));
}

ApiResult<TorrentStatusDto> add_torrent(SharedOps ops, AddTorrentRequest request) {
  const std::string link = trimmed(request.link);
  if (link.empty()) {
    // The magnet takes the place of the empty link. It starts with "magnet:", so the link is not
    // empty in the second call and the recursion ends after one step.
    if (!counting_magnet(request.magnet)) co_return err(api_bad_request("Missing torrent link"));
    request.link = trimmed(*request.magnet);
    request.magnet.reset();
    co_return co_await add_torrent(std::move(ops), std::move(request));
  }
  // The engine gets an empty text for an absent title, while the save below gets the optional
  // itself, so that absent still means keeping the stored title.
  const std::string title = request.title.value_or("");
  std::optional<Added> added;
  if (is_http_url(link)) {
    auto got = co_await add_from_url(ops, link, request.magnet, title, request.requester);
    if (!got) co_return err(std::move(got).error());
    added.emplace(std::move(*got));
  } else {
    // On this path request.magnet is not a fallback: an engine error is the answer.
    auto got = co_await add_link_guarded(ops, link, title);
    if (!got) co_return err(std::move(got).error());
    added.emplace(std::move(*got));
  }

  auto& status = added->status;
  // From here on the hash the engine reports is the key for the row and the bookkeeping, not one
  // read from the link.
  auto hash = auth::canonical_infohash(status.hash);
  if (!hash) co_return err(api_error(500, "Engine returned invalid hash"));
  auto& ctx = ops->torrents;
  // The row first: an add whose row cannot be written is answered with that
  // error and leaves nothing behind.
  std::optional<Bytes> fetched = added->torrent;
  auto saved = co_await save_torrent_record(ops, *hash, status, std::move(added->torrent), added->link,
                                            request.title, request.poster, request.category,
                                            request.data, request.save);
  if (!saved) {
    // Awaited before the error is returned, while the guard is still alive.
    co_await undo_add(ctx, added->guard, *hash);
    co_return err(std::move(saved).error());
  }
  ctx->known_hashes->insert_link(*hash);
  co_await touch_torrent(ctx, *hash);
  // fetched is a copy made before the save took the bytes by move; it is set when the torrent came
  // from a fetched file.
  if (fetched) co_await save_torrent_blob(ctx, *hash, *fetched);
  co_await connect_cached_peers(ctx, *hash);
  // With a file list at hand the largest file is warmed up here, unless it is being read. With an
  // empty list this is left to the task started below, so the two do not both do it.
  if (!status.file_stats.empty() && status.active_readers == 0 && ops->prewarm) {
    prewarm_largest_file(*ops->prewarm, ctx->engine, *hash, status.file_stats);
  }
  // Only once the row is written: the task's facts and blob are updates of
  // that row, and a fast swarm would otherwise bring them before it exists.
  // An answer with the files already has its peers and .torrent data saved
  // by the task too (the prewarm above is its own).
  start_peer_cache_task(ops, *hash, status.file_stats.empty());
  // With save false and no stored row, *saved holds none and the reply is built from the engine's
  // status alone.
  co_return build_status_dto(status, *saved);
}

ApiResult<TorrentStatusDto> add_link_for(SharedOps ops, std::string link, std::string requester) {
  AddTorrentRequest request;
  request.link = std::move(link);
  request.requester = std::move(requester);
  co_return co_await add_torrent(std::move(ops), std::move(request));
}

ApiResult<TorrentStatusDto> add_torrent_status(SharedOps ops, std::string link,
                                               std::optional<std::string> title,
                                               std::optional<std::string> poster,
                                               std::optional<std::string> category,
                                               std::optional<std::string> data, bool save) {
  // The requester stays empty here, so a URL is fetched without a client key.
  AddTorrentRequest request;
  request.link = std::move(link);
  request.title = std::move(title);
  request.poster = std::move(poster);
  request.category = std::move(category);
  request.data = std::move(data);
  request.save = save;
  co_return co_await add_torrent(std::move(ops), std::move(request));
}

boost::asio::awaitable<void> touch_torrent(std::shared_ptr<TorrentContext> ctx, std::string text) {
  auto hash = auth::canonical_infohash(text);
  if (!hash || !ctx) co_return;
  {
    // Both locks live in blocks that end before the co_await: the coroutine may resume on another
    // thread, and a std::mutex must be unlocked by the thread that locked it.
    std::lock_guard lock(*ctx->last_use_mu);
    (*ctx->last_use_ms)[*hash] = now_ms();
  }
  bool restore = false;
  {
    std::lock_guard lock(*ctx->full_limit_mu);
    // Erase and insert are separate statements because joining them with || would skip the insert
    // after a successful erase. On a first touch the insert succeeds and restore is true; on the
    // next, with the hash not idle-limited meanwhile, both are false and the engine is not called.
    const bool was_idle = ctx->idle_limited_hashes->erase(*hash) > 0;
    const bool entered = ctx->full_limit_hashes->insert(*hash).second;
    restore = was_idle || entered;
  }
  if (!restore) co_return;
  const auto settings = ctx->db.current_settings();
  const std::int64_t wanted = settings ? settings->ConnectionsLimit : 100;
  // Clamped in 64 bits before narrowing, so a huge setting cannot wrap: 0 becomes 1 and 5000
  // becomes 1000. Without settings the limit is 100.
  const auto limit = static_cast<std::int32_t>(std::clamp<std::int64_t>(wanted, 1, 1000));
  auto set = co_await set_engine_connections(ctx->engine, *hash, limit);
  (void)set;
}

boost::asio::awaitable<std::optional<std::string>> find_torrent_file(std::shared_ptr<TorrentContext> ctx,
                                                                     std::string text, std::int64_t id) {
  auto hash = auth::canonical_infohash(text);
  if (!hash || !ctx) co_return std::nullopt;
  auto status = co_await get_engine_torrent(ctx->engine, *hash, 0);
  if (status) {
    for (const auto& f : status->file_stats) {
      // Matched by the file's own id, not its position. When the engine's list lacks the id, as
      // with an empty list, the stored row is searched next.
      if (f.id == id) co_return f.path;
    }
  }
  auto stored = co_await read_record(ctx->db, *hash);
  if (stored) {
    for (const auto& f : stored->file_stats) {
      if (f.id == id) co_return f.path;
    }
  }
  co_return std::nullopt;
}

void start_peer_cache_task(const SharedOps& ops, const std::string& hash, bool prewarm) {
  // Returns silently, so callers do not learn that no task was started. The pointer checks come
  // first because engine_usable takes the context by reference.
  if (!ops || !ops->torrents || !engine_usable(*ops->torrents)) return;
  spawn_peer_cache_task(ops->runtime, ops->torrents,
                        prewarm ? ops->prewarm : std::shared_ptr<PrewarmRegistry>(), hash);
}

void start_blob_task(const SharedOps& ops, const std::string& hash) {
  if (!ops || !ops->torrents || !engine_usable(*ops->torrents)) return;
  spawn_blob_task(ops->runtime, ops->torrents, hash);
}

}  // namespace corvanta::http_torrents
