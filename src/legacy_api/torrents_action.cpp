/*
 * Runs the operations of the legacy torrents route. The handler parses the body once, picks a
 * coroutine by the action text and moves the JSON into it. Listing, adding and getting go through
 * the shared torrent operations, while set and drop_or_remove deal with the engine and the
 * database themselves. Database work is packed into small job structs that run_blocking runs, and
 * a failed result is turned into an error answer as soon as it would end the request.
 */
#include "legacy_api/torrents_action.hpp"

#include "app_state/hls_state.hpp"
#include "auth/infohash.hpp"
#include "db/blocking.hpp"
#include "db/torrent_rows.hpp"
#include "ffi/engine_ops.hpp"
#include "http_torrents/peer_sync.hpp"
#include "http_torrents/status_assembly.hpp"
#include "http_torrents/torrent_ops.hpp"
#include "legacy_api/legacy_json.hpp"

namespace corvanta::legacy_api {
namespace {

using boost::asio::awaitable;
using nlohmann::json;
using nlohmann::ordered_json;
namespace ht = http_torrents;

constexpr std::string_view kOwnerRequired = "Owner verification required";

// Named jobs rather than lambdas: g++ 12 mishandles capturing lambda
// temporaries inside co_await expressions.
struct ReadRow {
  // Held by value, so the job does not depend on a string in the coroutine that made it.
  std::string hash;
  Result<std::optional<TorrentRecord>> operator()(Db& db) const { return get_torrent_record(db, hash); }
};
struct WriteRow {
  TorrentRecord row;
  Status<> operator()(Db& db) const { return upsert_torrent_record(db, row); }
};
struct RemoveRow {
  std::string hash;
  // The viewed marks go only once the row is gone; their failure is ignored.
  Status<> operator()(Db& db) const { return remove_stored_torrent(db, hash); }
};

awaitable<mux::Response> list_action(SharedAppState app) {
  auto listed = co_await ht::list_torrent_statuses(app->ops);
  if (!listed) co_return api_error_answer(listed.error());
  // Made an array up front: a default JSON value is null, so an empty list would otherwise answer
  // null instead of [].
  ordered_json out = ordered_json::array();
  for (const auto& s : *listed) out.push_back(ht::to_json(s));
  co_return json_answer(out);
}

awaitable<mux::Response> add_action(SharedAppState app, json body, std::string client) {
  ht::AddTorrentRequest request;
  request.link = json_text_or_empty(body, "link");
  request.magnet = json_text_at(body, "magnet");
  auto meta = read_meta_fields(body, json_data_at(body));
  request.title = std::move(meta.title);
  request.poster = std::move(meta.poster);
  request.category = std::move(meta.category);
  request.data = std::move(meta.data);
  request.save = json_flag_at(body, "save_to_db");
  request.requester = std::move(client);
  auto added = co_await ht::add_torrent(app->ops, std::move(request));
  if (!added) co_return api_error_answer(added.error());
  co_return json_answer(ht::to_json(*added));
}

awaitable<mux::Response> get_action(SharedAppState app, json body, SharedCancelFlag cancel, WaitAsker asker) {
  auto status = co_await ht::get_torrent_status(app->ops, json_text_or_empty(body, "hash"),
                                                json_int_at(body, "wait_ms"), std::move(cancel), std::move(asker));
  if (!status) co_return api_error_answer(status.error());
  co_return json_answer(ht::to_json(*status));
}

// Merges the request's fields into the stored record. The torrent must be known to the engine or
// the database, and either one is enough. Only the database row is written; nothing here passes
// the new metadata to the engine.
awaitable<mux::Response> set_action(SharedAppState app, json body) {
  auto hash = auth::canonical_infohash(json_text_or_empty(body, "hash"));
  if (!hash) co_return api_error_answer(api_not_found("Torrent not found"));

  std::optional<EngineTorrentStatus> engine;
  auto got = co_await get_engine_torrent(app->engine, *hash, 0);
  // Not being held is normal, since a stored torrent need not be loaded. Other engine errors end
  // the request here, before anything is written.
  if (got) {
    engine = std::move(*got);
  } else if (got.error().kind != kFfiNotHeld) {
    co_return api_error_answer(api_error_from_ffi(got.error()));
  }

  std::optional<TorrentRecord> stored;
  ReadRow read{*hash};
  if (auto row = co_await run_blocking(app->db, std::move(read)); row) stored = std::move(*row);
  if (!engine && !stored) co_return api_error_answer(api_not_found("Torrent not found"));

  // The merge needs an engine status in either case, so a torrent that is only stored gets a
  // default one carrying just its hash.
  EngineTorrentStatus base;
  if (engine) {
    base = *engine;
  } else {
    base.hash = *hash;
  }
  auto fields = read_meta_fields(body, json_data_at(body));
  ht::TorrentMeta meta;
  // A stored link is kept as it is. Without a row the link is built from the hash alone, so hash H
  // gives "magnet:?xt=urn:btih:H".
  meta.link = stored ? stored->link : "magnet:?xt=urn:btih:" + *hash;
  meta.title = std::move(fields.title);
  meta.poster = std::move(fields.poster);
  meta.category = std::move(fields.category);
  meta.data = std::move(fields.data);
  TorrentRecord merged = ht::merge_stored_record(*hash, base, stored, meta);

  // The job takes a copy, because the answer below is still built from merged after the write.
  WriteRow write{merged};
  auto written = co_await run_blocking(app->db, std::move(write));
  if (!written) co_return api_error_answer(api_error(500, written.error()));
  co_return json_answer(ht::to_json(ht::build_status_dto(engine, merged)));
}

// A torrent the engine does not hold is no failure of a removal.
awaitable<std::optional<ApiError>> remove_from_engine(SharedAppState app, std::string hash) {
  auto removed = co_await remove_engine_torrent(app->engine, std::move(hash));
  if (removed || removed.error().kind == kFfiNotHeld) co_return std::nullopt;
  co_return api_error_from_ffi(removed.error());
}

// Shared by drop and rem; forget adds the database part. The engine's removal comes last, so a
// failed row removal answers 500 with this function not yet having asked the engine to let go.
// Text that is no infohash gets the same empty answer as a removal that worked.
awaitable<mux::Response> drop_or_remove(SharedAppState app, json body, bool forget) {
  // A removed torrent's HLS sessions end first, their ffmpeg with them.
  co_await decoder::stop_torrent_hls_sessions(app->hls, json_text_or_empty(body, "hash"));
  auto hash = auth::canonical_infohash(json_text_or_empty(body, "hash"));
  if (!hash) co_return empty_answer();
  // Both ops and its prewarm may be null, in which case there is nothing to cancel.
  if (app->ops && app->ops->prewarm) app->ops->prewarm->cancel(*hash);
  // Placed ahead of the engine removal, so a torrent that was loaded has not been taken out by
  // this request yet.
  co_await ht::sync_peer_cache_now(app->torrents, *hash);
  if (forget) {
    known_hash_remove(*app, *hash);
    RemoveRow remove{*hash};
    auto removed = co_await run_blocking(app->db, std::move(remove));
    if (!removed) co_return api_error_answer(api_error(500, removed.error()));
  }
  // The optional carries the error, so a filled one means failure, the reverse of the Result
  // checks above.
  if (auto failed = co_await remove_from_engine(app, *hash)) co_return api_error_answer(*failed);
  co_return empty_answer();
}

}  // namespace

// The strings are taken by value because a coroutine can outlive the arguments of its caller once
// it suspends.
awaitable<mux::Response> torrents_handler(SharedAppState app, bool owner, std::string client, std::string text,
                                          SharedCancelFlag cancel) {
  auto parsed = parse_json_body(text);
  if (!parsed) co_return api_error_answer(parsed.error());
  json body = std::move(*parsed);
  if (!body.is_object()) co_return api_error_answer(api_bad_request("Expected JSON object"));

  // A copy of its own, so it stays readable after body has been moved into an action, as in the
  // comparison with "rem" below.
  const std::string action = json_text_or_empty(body, "action");
  if (action == "list") co_return co_await list_action(app);
  if (action == "add") co_return co_await add_action(app, std::move(body), std::move(client));
  if (action == "get") {
    WaitAsker asker{client, owner};
    co_return co_await get_action(app, std::move(body), std::move(cancel), std::move(asker));
  }
  if (action == "set") co_return co_await set_action(app, std::move(body));
  if (action == "drop" || action == "rem") {
    // Checked before drop_or_remove starts, so a refused request ends no HLS session and cancels
    // no prewarm.
    if (!owner) co_return api_error_answer(api_error(403, kOwnerRequired));
    // The comparison becomes forget: true for "rem", which also deletes the row, and false for
    // "drop", which keeps it.
    co_return co_await drop_or_remove(app, std::move(body), action == "rem");
  }
  // An action read as empty text matches no branch and ends here too.
  co_return api_error_answer(api_bad_request("Unsupported action: " + action));
}

}  // namespace corvanta::legacy_api
