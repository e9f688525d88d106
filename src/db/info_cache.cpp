/*
 * Caches torrent metadata blobs in SQLite, one row per canonical info-hash. Both functions turn
 * the caller's hash into the row key first and then work under the Db lock. A successful save
 * writes its row and trims the table under that same lock, so the row limit holds again when it
 * returns.
 */
#include "db/info_cache.hpp"

#include "db/row_hash.hpp"
#include "lib/clock.hpp"

namespace corvanta {

Result<std::optional<std::vector<std::uint8_t>>> load_info_blob(const Db& db, std::string_view hash) {
  using Out = std::optional<std::vector<std::uint8_t>>;
  auto key = db::row_hash(hash);
  if (!key) return Out{};
  auto lock = db.db_lock();
  if (!lock) return err(std::move(lock).error());
  auto stmt = lock->conn().prepare_bound("SELECT torrent_blob FROM info_cache WHERE hash = ?1", *key);
  if (!stmt) return err(std::move(stmt).error());
  auto row = stmt->step();
  if (!row) return err(std::move(row).error());
  if (!*row) return Out{};
  auto blob = stmt->optional_blob(0);
  if (!blob) return err(std::move(blob).error());
  if (!*blob || (*blob)->empty()) return Out{};
  return std::move(*blob);
}

Status<> save_info_blob(const Db& db, std::string_view hash, const std::vector<std::uint8_t>& blob) {
  // The blank test has to come before row_hash, which gives nothing for blank text too and would
  // turn this no-op into an error. A blob of exactly 4194304 bytes is still stored.
  if (blob.empty() || blob.size() > kInfoBlobMaxBytes || db::blank_hash(hash)) return ok_unit();
  auto key = db::row_hash(hash);
  if (!key) return err(std::string(db::kInvalidHash));
  auto now = static_cast<std::int64_t>(now_secs());
  auto lock = db.db_lock();
  if (!lock) return err(std::move(lock).error());
  auto& conn = lock->conn();
  auto upsert = conn.prepare_bound(
      "INSERT INTO info_cache (hash, torrent_blob, updated_at) VALUES (?1, ?2, ?3) "
      "ON CONFLICT(hash) DO UPDATE SET torrent_blob = excluded.torrent_blob, "
      "updated_at = excluded.updated_at",
      *key, db::Blob{blob}, now);
  if (!upsert) return err(std::move(upsert).error());
  if (auto st = upsert->run(); !st) return st;
  // Runs after the upsert so that the new row counts: with 257 rows the oldest goes, and rowid
  // decides between equal times.
  auto purge = conn.prepare_bound(
      "DELETE FROM info_cache WHERE hash NOT IN "
      "(SELECT hash FROM info_cache ORDER BY updated_at DESC, rowid DESC LIMIT ?1)",
      static_cast<std::int64_t>(kInfoCacheMaxRows));
  if (!purge) return err(std::move(purge).error());
  return purge->run();
}

}  // namespace corvanta
