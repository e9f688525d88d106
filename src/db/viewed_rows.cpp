/*
 * Adds, lists and removes viewed marks, each a pair of torrent hash and file index. The hash is
 * checked before the lock is taken, and each function then runs a single statement under that
 * lock.
 */
#include "db/viewed_rows.hpp"

#include "db/row_hash.hpp"

namespace corvanta {

Status<> mark_viewed(const Db& db, std::string_view hash, std::int64_t file_index) {
  if (db::blank_hash(hash)) return ok_unit();
  auto key = db::row_hash(hash);
  if (!key) return err(std::string(db::kInvalidHash));
  auto lock = db.db_lock();
  if (!lock) return err(std::move(lock).error());
  // OR IGNORE makes an insert that breaks a uniqueness rule do nothing and still succeed.
  auto stmt = lock->conn().prepare_bound(
      "INSERT OR IGNORE INTO viewed (hash, file_index) VALUES (?1, ?2)", *key, file_index);
  if (!stmt) return err(std::move(stmt).error());
  return stmt->run();
}

Result<std::vector<ViewedItem>> list_viewed(const Db& db, std::optional<std::string_view> hash) {
  std::vector<ViewedItem> out;
  std::optional<std::string> key;
  if (hash) {
    key = db::row_hash(*hash);
    // Returning here keeps a bad hash from falling through to the query for all marks: below this
    // point an empty key can only mean that no hash was asked for.
    if (!key) return out;
  }
  auto lock = db.db_lock();
  if (!lock) return err(std::move(lock).error());
  auto stmt = key ? lock->conn().prepare_bound(
                        "SELECT hash, file_index FROM viewed WHERE hash = ?1 ORDER BY file_index ASC",
                        *key)
                  : lock->conn().prepare(
                        "SELECT hash, file_index FROM viewed ORDER BY hash ASC, file_index ASC");
  if (!stmt) return err(std::move(stmt).error());
  for (;;) {
    auto row = stmt->step();
    if (!row) return err(std::move(row).error());
    if (!*row) return out;
    auto h = stmt->text(0);
    if (!h) return err(std::move(h).error());
    auto idx = stmt->int64(1);
    if (!idx) return err(std::move(idx).error());
    out.push_back({std::move(*h), *idx});
  }
}

Status<> unmark_viewed(const Db& db, std::string_view hash, std::optional<std::int64_t> file_index) {
  if (db::blank_hash(hash)) return ok_unit();
  auto key = db::row_hash(hash);
  if (!key) return ok_unit();  // nothing can be stored under it
  auto lock = db.db_lock();
  if (!lock) return err(std::move(lock).error());
  // A negative index counts as no index: 3 deletes the mark of file 3, while -1 deletes all marks
  // of the torrent. Callers must not pass -1 to mean "nothing".
  auto stmt = (file_index && *file_index >= 0)
                  ? lock->conn().prepare_bound(
                        "DELETE FROM viewed WHERE hash = ?1 AND file_index = ?2", *key, *file_index)
                  : lock->conn().prepare_bound("DELETE FROM viewed WHERE hash = ?1", *key);
  if (!stmt) return err(std::move(stmt).error());
  return stmt->run();
}

}  // namespace corvanta
