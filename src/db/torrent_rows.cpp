/*
 * Reads, merges and deletes rows of the torrents table, and joins some of these steps with the
 * info cache and the viewed marks. The basic operations bring the hash to its row key first, then
 * take the connection lock, prepare one statement and step it while the lock is held. The
 * functions at the end take no lock themselves but call the basic ones in a fixed order. Failures
 * travel up as error results, except where a step is secondary and its result is dropped.
 */
#include "db/torrent_rows.hpp"

#include "db/info_cache.hpp"
#include "db/row_hash.hpp"
#include "db/viewed_rows.hpp"

namespace corvanta {

namespace {

// read_row reads these by position, 0 to 9, so a change of order or number here must be made there
// too. torrent_blob is left out, so listing the library does not load those bytes.
constexpr const char* kColumns =
    "hash, title, name, link, poster, category, data, file_stats_json, torrent_size, timestamp";

// The numbers follow the argument order in upsert_torrent_record, with the blob at ?8 before the
// file list at ?9. On a conflict, "excluded" is the row that was offered and "torrents" the stored
// one: offering size 0 over a stored 700 leaves 700, while an offered empty title replaces the
// stored title.
constexpr const char* kUpsert = R"sql(
INSERT INTO torrents (hash, title, name, link, poster, category, data, torrent_blob,
                      file_stats_json, torrent_size, timestamp)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)
ON CONFLICT(hash) DO UPDATE SET
  title = excluded.title,
  name = CASE WHEN excluded.name <> '' THEN excluded.name ELSE torrents.name END,
  link = CASE WHEN excluded.link <> '' THEN excluded.link ELSE torrents.link END,
  poster = excluded.poster,
  category = excluded.category,
  data = excluded.data,
  torrent_blob = COALESCE(excluded.torrent_blob, torrents.torrent_blob),
  file_stats_json = CASE WHEN excluded.file_stats_json <> '[]'
                         THEN excluded.file_stats_json ELSE torrents.file_stats_json END,
  torrent_size = CASE WHEN excluded.torrent_size > 0
                      THEN excluded.torrent_size ELSE torrents.torrent_size END,
  timestamp = excluded.timestamp
)sql";

// What the engine learned about a stored torrent. The user's fields (title,
// link, poster, category, data) and the time it was saved are never touched,
// so a background write that started before a user's change cannot undo it.
constexpr const char* kEngineFacts = R"sql(
UPDATE torrents SET
  name = CASE WHEN ?2 <> '' THEN ?2 ELSE name END,
  torrent_blob = CASE WHEN torrent_blob IS NULL OR length(torrent_blob) = 0
                      THEN ?3 ELSE torrent_blob END,
  file_stats_json = CASE WHEN ?4 <> '[]' THEN ?4 ELSE file_stats_json END,
  torrent_size = CASE WHEN ?5 > 0 THEN ?5 ELSE torrent_size END
WHERE hash = ?1
)sql";

// The file list as stored; one that cannot be written is stored empty.
std::string file_stats_text(const TorrentRecord& r) {
  try {
    return file_stats_to_json(r.file_stats);
  } catch (...) {
    // Both write statements take "[]" to mean that no list was given, so a list that fails to
    // serialise leaves the stored one in place.
    return "[]";
  }
}

Result<TorrentRecord> read_row(const db::Statement& stmt) {
  TorrentRecord r;
  // Same order as the first seven names in kColumns; the loop index is both the column number and
  // the place in this array.
  std::string* texts[] = {&r.hash, &r.title, &r.name, &r.link, &r.poster, &r.category, &r.data};
  for (int i = 0; i < 7; ++i) {
    auto t = stmt.text(i);
    if (!t) return err(std::move(t).error());
    *texts[i] = std::move(*t);
  }
  auto stats = stmt.text(7);
  if (!stats) return err(std::move(stats).error());
  // A file list that does not parse reads as empty.
  if (auto parsed = file_stats_from_json(*stats)) r.file_stats = std::move(*parsed);
  auto size = stmt.int64(8);
  if (!size) return err(std::move(size).error());
  auto ts = stmt.int64(9);
  if (!ts) return err(std::move(ts).error());
  r.torrent_size = *size;
  r.timestamp = *ts;
  return r;
}

}  // namespace

Result<std::optional<TorrentRecord>> get_torrent_record(const Db& db, std::string_view hash) {
  auto key = db::row_hash(hash);
  // A hash with no canonical form gives the same answer as a missing row, without taking the lock.
  if (!key) return std::optional<TorrentRecord>{};
  auto lock = db.db_lock();
  if (!lock) return err(std::move(lock).error());
  auto stmt = lock->conn().prepare_bound(
      std::string("SELECT ") + kColumns + " FROM torrents WHERE hash = ?1", *key);
  if (!stmt) return err(std::move(stmt).error());
  auto row = stmt->step();
  if (!row) return err(std::move(row).error());
  if (!*row) return std::optional<TorrentRecord>{};
  auto record = read_row(*stmt);
  if (!record) return err(std::move(record).error());
  return std::optional<TorrentRecord>(std::move(*record));
}

// The lock is held until the last row is read. One row that fails to read fails the whole call,
// and the rows gathered so far are dropped.
Result<std::vector<TorrentRecord>> list_torrent_records(const Db& db) {
  auto lock = db.db_lock();
  if (!lock) return err(std::move(lock).error());
  auto stmt = lock->conn().prepare(std::string("SELECT ") + kColumns +
                                   " FROM torrents ORDER BY timestamp DESC, title DESC");
  if (!stmt) return err(std::move(stmt).error());
  std::vector<TorrentRecord> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return err(std::move(row).error());
    if (!*row) return out;
    auto record = read_row(*stmt);
    if (!record) return err(std::move(record).error());
    out.push_back(std::move(*record));
  }
}

// Deleting a hash that has no row succeeds, because a DELETE that matches nothing is not an error.
Status<> delete_torrent_record(const Db& db, std::string_view hash) {
  auto key = db::row_hash(hash);
  if (!key) return ok_unit();
  auto lock = db.db_lock();
  if (!lock) return err(std::move(lock).error());
  auto stmt = lock->conn().prepare_bound("DELETE FROM torrents WHERE hash = ?1", *key);
  if (!stmt) return err(std::move(stmt).error());
  return stmt->run();
}

Status<> upsert_torrent_record(const Db& db, const TorrentRecord& r) {
  auto key = db::row_hash(r.hash);
  // Unlike the reads and the delete, a write reports a bad hash, since the caller would otherwise
  // believe the record was saved.
  if (!key) return err(std::string(db::kInvalidHash));
  // Serialised before the lock is taken, so other users of the connection do not wait for it.
  const std::string stats = file_stats_text(r);
  auto lock = db.db_lock();
  if (!lock) return err(std::move(lock).error());
  auto& conn = lock->conn();
  // An empty blob would erase a stored one; it counts as no blob.
  auto stmt = (r.torrent_blob && !r.torrent_blob->empty())
                  ? conn.prepare_bound(kUpsert, *key, r.title, r.name, r.link, r.poster, r.category,
                                       r.data, db::Blob{*r.torrent_blob}, stats, r.torrent_size,
                                       r.timestamp)
                  : conn.prepare_bound(kUpsert, *key, r.title, r.name, r.link, r.poster, r.category,
                                       r.data, db::Null{}, stats, r.torrent_size, r.timestamp);
  if (!stmt) return err(std::move(stmt).error());
  return stmt->run();
}

Status<> update_torrent_engine_facts(const Db& db, const TorrentRecord& r) {
  auto key = db::row_hash(r.hash);
  if (!key) return err(std::string(db::kInvalidHash));
  const std::string stats = file_stats_text(r);
  auto lock = db.db_lock();
  if (!lock) return err(std::move(lock).error());
  auto& conn = lock->conn();
  // A missing or empty blob is bound as NULL. A row that already has bytes keeps them either way,
  // because the statement uses ?3 only when the stored blob is NULL or has length 0.
  auto stmt = (r.torrent_blob && !r.torrent_blob->empty())
                  ? conn.prepare_bound(kEngineFacts, *key, r.name, db::Blob{*r.torrent_blob}, stats,
                                       r.torrent_size)
                  : conn.prepare_bound(kEngineFacts, *key, r.name, db::Null{}, stats, r.torrent_size);
  if (!stmt) return err(std::move(stmt).error());
  return stmt->run();
}

Result<std::optional<Bytes>> load_torrent_blob(const Db& db, std::string_view hash) {
  auto key = db::row_hash(hash);
  if (!key) return std::optional<Bytes>{};
  auto lock = db.db_lock();
  if (!lock) return err(std::move(lock).error());
  auto stmt = lock->conn().prepare_bound("SELECT torrent_blob FROM torrents WHERE hash = ?1", *key);
  if (!stmt) return err(std::move(stmt).error());
  auto row = stmt->step();
  if (!row) return err(std::move(row).error());
  if (!*row) return std::optional<Bytes>{};
  auto blob = stmt->optional_blob(0);
  if (!blob) return err(std::move(blob).error());
  // A NULL column and a zero-length blob both read as absent, so a caller that gets bytes has at
  // least one.
  if (!*blob || (*blob)->empty()) return std::optional<Bytes>{};
  return std::move(*blob);
}

// The NULL test sits in the UPDATE itself, so checking and writing are one step: of two callers
// storing bytes for the same row, the second matches no row and gets false. False also covers an
// empty blob, a bad hash and a missing row.
Result<bool> store_torrent_blob_once(const Db& db, std::string_view hash, const Bytes& blob) {
  if (blob.empty()) return false;
  auto key = db::row_hash(hash);
  if (!key) return false;
  auto lock = db.db_lock();
  if (!lock) return err(std::move(lock).error());
  auto stmt = lock->conn().prepare_bound(
      "UPDATE torrents SET torrent_blob = ?1 WHERE hash = ?2 AND torrent_blob IS NULL",
      db::Blob{blob}, *key);
  if (!stmt) return err(std::move(stmt).error());
  if (auto st = stmt->run(); !st) return err(std::move(st).error());
  // Must be read while the lock is still held, as another statement on this connection would
  // replace the count.
  return lock->conn().changes() > 0;
}

bool torrent_blob_missing(const Db& db, std::string_view hash) {
  auto key = db::row_hash(hash);
  if (!key) return false;
  auto lock = db.db_lock();
  if (!lock) return false;
  auto stmt = lock->conn().prepare_bound(
      "SELECT 1 FROM torrents WHERE hash = ?1 AND torrent_blob IS NULL", *key);
  if (!stmt) return false;
  auto row = stmt->step();
  // A failed step and an absent row both end as false, so true means the row was seen with a NULL
  // blob.
  return row && *row;
}

Result<RecordWithBlobState> get_record_with_blob_state(const Db& db, std::string_view hash) {
  auto record = get_torrent_record(db, hash);
  if (!record) return err(std::move(record).error());
  RecordWithBlobState out;
  // Gives false when there is no row at all, so the flag says something only when the record is
  // present. A failure of this second read also shows as false and does not fail the call.
  out.blob_missing = torrent_blob_missing(db, hash);
  out.record = std::move(*record);
  return out;
}

// Passing no file index clears all marks of the hash. That result is dropped: once the row is gone
// the removal counts as done, even if the marks could not be deleted.
Status<> remove_stored_torrent(const Db& db, std::string_view hash) {
  if (auto st = delete_torrent_record(db, hash); !st) return st;
  (void)unmark_viewed(db, hash, std::nullopt);
  return ok_unit();
}

// The cache write decides the outcome. The row write may find no row, or one that already has
// bytes, and neither matters to the caller because load_torrent_data looks in the cache first.
Status<> store_torrent_data(const Db& db, std::string_view hash, const Bytes& blob) {
  if (auto st = save_info_blob(db, hash, blob); !st) return st;
  (void)store_torrent_blob_once(db, hash, blob);
  return ok_unit();
}

Result<std::optional<Bytes>> load_torrent_data(const Db& db, std::string_view hash) {
  auto cached = load_info_blob(db, hash);
  // An error from the cache is returned as it is; the row is tried only when the cache answered
  // that it has nothing.
  if (!cached) return cached;
  if (*cached) return cached;
  return load_torrent_blob(db, hash);
}

}  // namespace corvanta
