/*
 * Reads and writes single text values in the kv table. The _locked functions run the SQL on a
 * connection whose lock the caller already holds. kv_get and kv_set take the Db lock themselves,
 * keep it for the whole call and forward to them.
 */
#include "db/kv.hpp"

namespace corvanta {

namespace db {

Result<std::optional<std::string>> kv_get_locked(Connection& conn, std::string_view key) {
  auto stmt = conn.prepare("SELECT value FROM kv WHERE key = ?1");
  if (!stmt) return err(std::move(stmt).error());
  if (auto st = stmt->bind(1, key); !st) return err(std::move(st).error());
  auto row = stmt->step();
  if (!row) return err(std::move(row).error());
  // A missing key is a success with an empty optional, which keeps it distinct from a failed
  // query.
  if (!*row) return std::optional<std::string>{};
  auto value = stmt->text(0);
  if (!value) return err(std::move(value).error());
  return std::optional<std::string>(std::move(*value));
}

Status<> kv_set_locked(Connection& conn, std::string_view key, std::string_view value) {
  // One statement covers both new and existing keys, so no lookup is needed before a write.
  auto stmt = conn.prepare(
      "INSERT INTO kv (key, value) VALUES (?1, ?2) "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
  if (!stmt) return err(std::move(stmt).error());
  if (auto st = stmt->bind(1, key); !st) return st;
  if (auto st = stmt->bind(2, value); !st) return st;
  return stmt->run();
}

}  // namespace db

Result<std::optional<std::string>> kv_get(const Db& db, std::string_view key) {
  auto lock = db.db_lock();
  if (!lock) return err(std::move(lock).error());
  return db::kv_get_locked(lock->conn(), key);
}

Status<> kv_set(const Db& db, std::string_view key, std::string_view value) {
  auto lock = db.db_lock();
  if (!lock) return err(std::move(lock).error());
  return db::kv_set_locked(lock->conn(), key, value);
}

}  // namespace corvanta
