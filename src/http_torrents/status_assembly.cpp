/*
 * Answers torrent status requests by merging the engine's live status with the stored database
 * row. A single lookup asks the engine first, then reads the row, and build_status_dto joins
 * whichever of the two exist; the list does the same per hash through merge_status_lists.
 * get_torrent_status goes further: it brings a stored torrent back into the engine, marks it as
 * used, and fills in a row that lacks its file list by way of merge_stored_record. Hashes are
 * compared in canonical form, so both sides meet under one key.
 */
#include "http_torrents/status_assembly.hpp"

#include <algorithm>
#include <map>

#include "auth/infohash.hpp"
#include "db/blocking.hpp"
#include "ffi/engine_ops.hpp"
#include "http_torrents/link_resolve.hpp"
#include "app_state/prewarm.hpp"
#include "lib/clock.hpp"

namespace corvanta::http_torrents {
namespace {

// Null entries stand for a missing engine status or row and are skipped like empty texts. The
// result refers to one of the arguments, so it must be copied while they live.
const std::string& first_non_empty(std::initializer_list<const std::string*> texts,
                                   const std::string& fallback) {
  for (const std::string* t : texts) {
    if (t != nullptr && !t->empty()) return *t;
  }
  return fallback;
}

std::int64_t now_secs_signed() { return static_cast<std::int64_t>(now_secs()); }

std::optional<std::string> non_empty(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

TorrentStatusDto build_status_dto(const std::optional<EngineTorrentStatus>& engine,
                                  const std::optional<TorrentRecord>& stored) {
  const EngineTorrentStatus* e = engine ? &*engine : nullptr;
  const TorrentRecord* s = stored ? &*stored : nullptr;
  TorrentStatusDto out;

  static const std::string kEmpty;
  out.hash = first_non_empty({e ? &e->hash : nullptr, s ? &s->hash : nullptr}, kEmpty);
  // A hash with no canonical form is kept as it stands.
  if (auto canonical = auth::canonical_infohash(out.hash)) out.hash = *canonical;
  // The stored title beats the engine's, while the name below prefers the engine. With both titles
  // and the stored name empty, the engine's name becomes the title; with that empty too, the hash
  // does.
  out.title = first_non_empty({s ? &s->title : nullptr, e ? &e->title : nullptr,
                               s ? &s->name : nullptr, e ? &e->name : nullptr},
                              out.hash);
  out.name = first_non_empty({e ? &e->name : nullptr, s ? &s->name : nullptr}, out.title);

  // A size of 0 from the engine counts as unknown: engine 0 and stored 700 gives 700.
  if (e && e->torrent_size > 0) {
    out.torrent_size = e->torrent_size;
  } else if (s) {
    out.torrent_size = s->torrent_size;
  }

  // The stored time comes first, so a re-add does not move the torrent in the list. With no time
  // on either side, each call answers with the current time.
  if (s && s->timestamp > 0) {
    out.timestamp = s->timestamp;
  } else if (e && e->timestamp > 0) {
    out.timestamp = e->timestamp;
  } else {
    out.timestamp = now_secs_signed();
  }

  out.stat = e ? e->stat : kStatInDb;
  if (e) {
    out.stat_string = e->stat_string.empty() ? std::string(kStatWorkingText) : e->stat_string;
  } else {
    out.stat_string = std::string(kStatInDbText);
  }

  if (e) {
    // The first positive counter wins, not the largest: 0, 300, 500, 500 gives 300.
    for (std::int64_t v : {e->loaded_size, e->bytes_read_useful_data, e->bytes_read_data,
                           e->bytes_read}) {
      if (v > 0) {
        out.loaded_size = v;
        break;
      }
    }
    // Limited by the engine's own size, not the merged one.
    if (e->torrent_size > 0) out.loaded_size = std::min(out.loaded_size, e->torrent_size);
    // Has to follow the limit above. With 120 loaded, an engine size of 100 and nothing preloaded,
    // both values come out as 100.
    out.preloaded_bytes = e->preloaded_bytes > 0 ? e->preloaded_bytes : out.loaded_size;
    out.download_speed = e->download_speed;
    out.upload_speed = e->upload_speed;
    out.total_peers = e->total_peers;
    out.active_peers = e->active_peers;
    out.connected_seeders = e->connected_seeders;
    if (e->active_readers != 0) out.active_readers = e->active_readers;
    out.error = non_empty(e->error);
    // The engine's list wins even while it is empty (no metadata yet).
    out.file_stats = e->file_stats;
  } else if (s) {
    out.file_stats = s->file_stats;
  }

  if (s) {
    out.poster = non_empty(s->poster);
    out.category = non_empty(s->category);
    out.data = non_empty(s->data);
  }
  return out;
}

// Builds the row to store, with the update first, then the old row or the engine depending on the
// field. Unlike build_status_dto it never lets an empty engine file list replace a stored one, as
// that would lose data already saved.
TorrentRecord merge_stored_record(std::string_view hash, const EngineTorrentStatus& engine,
                                  const std::optional<TorrentRecord>& stored,
                                  const TorrentMeta& update) {
  const TorrentRecord* s = stored ? &*stored : nullptr;
  TorrentRecord out;
  out.hash = std::string(hash);

  static const std::string kEmpty;
  const std::string* update_title = update.title ? &*update.title : nullptr;
  // An empty title in the update is passed over like a missing one, so a title cannot be cleared
  // this way.
  out.title = first_non_empty({update_title, s ? &s->title : nullptr, &engine.title, &engine.name},
                              out.hash);
  out.name = first_non_empty({&engine.name, s ? &s->name : nullptr}, out.title);
  const std::string* update_link = update.link ? &*update.link : nullptr;
  // With no link known, the hash itself serves as the link.
  out.link = first_non_empty({update_link, s ? &s->link : nullptr}, out.hash);

  // Here a given empty text does count: an update with category "" clears the stored category,
  // while an absent one keeps it.
  auto extra = [&](const std::optional<std::string>& given, const std::string TorrentRecord::*field) {
    if (given) return *given;
    return s ? s->*field : kEmpty;
  };
  out.poster = extra(update.poster, &TorrentRecord::poster);
  out.category = extra(update.category, &TorrentRecord::category);
  out.data = extra(update.data, &TorrentRecord::data);

  if (!engine.file_stats.empty()) {
    out.file_stats = engine.file_stats;
  } else if (s) {
    out.file_stats = s->file_stats;
  }
  // Absent stays absent: the upsert keeps bytes already stored.
  out.torrent_blob = update.torrent;

  if (engine.torrent_size > 0) {
    out.torrent_size = engine.torrent_size;
  } else if (s) {
    out.torrent_size = s->torrent_size;
  }
  if (s && s->timestamp > 0) {
    out.timestamp = s->timestamp;
  } else if (engine.timestamp > 0) {
    out.timestamp = engine.timestamp;
  } else {
    out.timestamp = now_secs_signed();
  }
  return out;
}

// Absent, zero and negative waits all mean no wait; larger ones are cut to kStatusWaitMaxMs.
std::int64_t status_wait_ms(std::optional<std::int64_t> wait_ms) {
  if (!wait_ms || *wait_ms < 1) return 0;
  return std::min(*wait_ms, kStatusWaitMaxMs);
}

std::vector<TorrentStatusDto> merge_status_lists(const std::vector<EngineTorrentStatus>& engine,
                                                 const std::vector<TorrentRecord>& stored) {
  // Points into the engine list, which stays unchanged for the whole call.
  std::map<std::string, const EngineTorrentStatus*> by_hash;
  for (const EngineTorrentStatus& status : engine) {
    auto hash = auth::canonical_infohash(status.hash);
    if (!hash) continue;
    by_hash[*hash] = &status;  // a repeated hash: the later status wins
  }

  std::vector<TorrentStatusDto> out;
  std::map<std::string, std::size_t> slot;  // hash → position in out
  // Two rows with the same canonical hash share one place: the later one overwrites the earlier
  // where it stands.
  auto put = [&](const std::string& hash, TorrentStatusDto dto) {
    auto [it, fresh] = slot.emplace(hash, out.size());
    if (fresh) {
      out.push_back(std::move(dto));
    } else {
      out[it->second] = std::move(dto);
    }
  };
  for (const TorrentRecord& record : stored) {
    // A row whose hash has no canonical form is still listed under its raw text, whereas an engine
    // status like that is dropped above.
    std::string hash = auth::canonical_infohash(record.hash).value_or(record.hash);
    std::optional<EngineTorrentStatus> live;
    if (auto it = by_hash.find(hash); it != by_hash.end()) live = *it->second;
    put(hash, build_status_dto(live, record));
  }
  // What remains is held by the engine without a row.
  for (const auto& [hash, status] : by_hash) {
    if (slot.count(hash) == 0) put(hash, build_status_dto(*status, std::nullopt));
  }

  // Newest first, equal times by title descending. Sorting comes last because it makes the
  // positions in slot stale.
  std::stable_sort(out.begin(), out.end(), [](const TorrentStatusDto& a, const TorrentStatusDto& b) {
    if (a.timestamp != b.timestamp) return a.timestamp > b.timestamp;
    return a.title > b.title;  // std::string compares bytes as unsigned char
  });
  return out;
}

namespace {

// The engine's status without the not-held case: none when the engine does
// not hold the torrent, the error for any other failure.
using EngineLookup = Result<std::optional<EngineTorrentStatus>, ApiError>;

// Being not held is an ordinary outcome here, so callers can turn to the stored row instead of
// failing.
EngineLookup held_status(Result<EngineTorrentStatus, FfiError> got) {
  if (got) return std::optional<EngineTorrentStatus>(std::move(got).value());
  if (got.error().kind == kFfiNotHeld) return std::optional<EngineTorrentStatus>();
  return err(api_error_from_ffi(got.error()));
}

// A failed read only removes the record from the merge.
boost::asio::awaitable<std::optional<TorrentRecord>> stored_record(const Db& db, std::string hash) {
  auto read = [hash = std::move(hash)](Db& d) { return get_torrent_record(d, hash); };
  auto row = co_await run_blocking(db, std::move(read));
  if (!row) co_return std::nullopt;
  co_return std::move(row).value();
}

ApiError torrent_not_found() { return api_not_found("Torrent not found"); }

}  // namespace

// A plain look: it neither waits for metadata nor re-adds the torrent, so one known only to the
// database is answered from its row.
StatusResult torrent_status(SharedOps ops, std::string hash) {
  auto h = auth::canonical_infohash(hash);
  if (!h) co_return err(torrent_not_found());
  const auto& ctx = ops->torrents;
  auto got = co_await get_engine_torrent(ctx->engine, *h, 0);
  auto engine = held_status(std::move(got));
  if (!engine) co_return err(std::move(engine).error());
  auto record = co_await stored_record(ctx->db, *h);
  // Either side is enough for an answer. As a failed row read looks like no row, it leads here to
  // not found when the engine lacks the torrent as well.
  if (!engine.value() && !record) co_return err(torrent_not_found());
  co_return build_status_dto(engine.value(), record);
}

StatusResult get_torrent_status(SharedOps ops, std::string hash,
                                std::optional<std::int64_t> wait_ms, SharedCancelFlag cancel, WaitAsker asker) {
  auto h = auth::canonical_infohash(hash);
  if (!h) co_return err(torrent_not_found());
  const std::int64_t wait = status_wait_ms(wait_ms);
  // Without the request's own flag, the wait ends with this call at the latest.
  if (!cancel) cancel = new_cancel_flag();
  CancelGuard end_wait(cancel);
  const auto ctx = ops->torrents;

  auto got = co_await get_engine_torrent(ctx->engine, *h, wait, cancel, asker);
  auto looked_up = held_status(std::move(got));
  if (!looked_up) co_return err(std::move(looked_up).error());
  std::optional<EngineTorrentStatus> engine = std::move(looked_up).value();
  auto record = co_await stored_record(ctx->db, *h);

  bool re_added = false;
  if (!engine) {
    // The re-add works from the row, so without one there is nothing to bring back.
    if (!record) co_return err(torrent_not_found());
    auto held = co_await ensure_torrent_held(ops, *record, wait, cancel, asker);
    if (!held) co_return err(std::move(held).error());
    engine = std::move(held).value();
    re_added = true;
  }

  // From here on the engine holds the torrent, either found at once or re-added; failed lookups
  // have returned before being marked as used.
  ctx->known_hashes->insert_link(*h);
  co_await touch_torrent(ctx, *h);

  // Only a re-add starts this, so repeated status requests for a held torrent do not. It also
  // needs a file list to choose from and no active reader.
  if (re_added && !engine->file_stats.empty() && engine->active_readers == 0 && ops->prewarm) {
    prewarm_largest_file(*ops->prewarm, ctx->engine, *h, engine->file_stats);
  }

  // The row lags while it has no file list and the engine has one.
  if (record && record->file_stats.empty() && !engine->file_stats.empty()) {
    // The empty update lets the row's title, link and other texts carry over, while the engine
    // supplies the files.
    TorrentRecord merged = merge_stored_record(*h, *engine, record, TorrentMeta{});
    // Engine facts only: a "set" that lands meanwhile keeps its fields.
    auto write = [merged](Db& d) { return update_torrent_engine_facts(d, merged); };
    auto written = co_await run_blocking(ctx->db, std::move(write));
    (void)written;  // the answer uses the merged row either way
    // The closure above took its own copy of merged, so it can be moved from here.
    record = std::move(merged);
  }
  co_return build_status_dto(engine, record);
}

// Unlike the single lookups, a failed database read fails the whole list, since a list built from
// the engine alone would silently miss stored torrents.
boost::asio::awaitable<Result<std::vector<TorrentStatusDto>, ApiError>> list_torrent_statuses(
    SharedOps ops) {
  const auto& ctx = ops->torrents;
  auto engine = co_await list_engine_torrents(ctx->engine);
  if (!engine) co_return err(api_error_from_ffi(engine.error()));
  auto read = [](Db& d) { return list_torrent_records(d); };
  auto stored = co_await run_blocking(ctx->db, std::move(read));
  if (!stored) co_return err(api_error(500, stored.error()));
  co_return merge_status_lists(engine.value(), stored.value());
}

}  // namespace corvanta::http_torrents
