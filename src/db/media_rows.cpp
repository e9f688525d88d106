/*
 * Stores and fetches JSON texts in two tables of the same shape. A Table record carries the SQL
 * and the row limit of each, so load and save hold the shared logic and the public functions only
 * choose the record and, for saves, the clock. Both pass the key through canonical_key, so
 * different spellings of one hash reach the same row. Saving upserts and then purges under one Db
 * lock.
 */
#include "db/media_rows.hpp"

#include "db/row_hash.hpp"
#include "lib/clock.hpp"

namespace corvanta {

namespace {

// The statements must agree on their parameters: select takes the key, upsert takes key, JSON and
// time in that order, and purge takes the row limit.
struct Table {
  const char* select;
  const char* upsert;
  const char* purge;
  std::size_t max_rows;
};

const Table kProbes = {
    "SELECT probe_json FROM probes WHERE cache_key = ?1",
    "INSERT INTO probes (cache_key, probe_json, updated_at) VALUES (?1, ?2, ?3) "
    "ON CONFLICT(cache_key) DO UPDATE SET probe_json = excluded.probe_json, "
    "updated_at = excluded.updated_at",
    "DELETE FROM probes WHERE cache_key NOT IN "
    "(SELECT cache_key FROM probes ORDER BY updated_at DESC, rowid DESC LIMIT ?1)",
    kProbeMaxRows};

const Table kPlans = {
    "SELECT plan_json FROM keyframe_plans WHERE cache_key = ?1",
    "INSERT INTO keyframe_plans (cache_key, plan_json, updated_at) VALUES (?1, ?2, ?3) "
    "ON CONFLICT(cache_key) DO UPDATE SET plan_json = excluded.plan_json, "
    "updated_at = excluded.updated_at",
    "DELETE FROM keyframe_plans WHERE cache_key NOT IN "
    "(SELECT cache_key FROM keyframe_plans ORDER BY updated_at DESC, rowid DESC LIMIT ?1)",
    kKeyframePlanMaxRows};

// "<hash>:<rest>" with the hash part canonical; empty for any other key.
std::optional<std::string> canonical_key(std::string_view key) {
  // The last colon splits the key and something must follow it, though that part is not checked to
  // be a number. An upper-case hash with ":3" comes back in lower case with ":3" kept, since
  // substr(colon) includes the colon.
  auto colon = key.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == key.size()) return std::nullopt;
  auto hash = db::row_hash(key.substr(0, colon));
  if (!hash) return std::nullopt;
  return *hash + std::string(key.substr(colon));
}

Result<std::optional<std::string>> load(const Db& db, const Table& t, std::string_view cache_key) {
  auto key = canonical_key(cache_key);
  if (!key) return std::optional<std::string>{};
  auto lock = db.db_lock();
  if (!lock) return err(std::move(lock).error());
  auto stmt = lock->conn().prepare_bound(t.select, *key);
  if (!stmt) return err(std::move(stmt).error());
  auto row = stmt->step();
  if (!row) return err(std::move(row).error());
  if (!*row) return std::optional<std::string>{};
  auto text = stmt->text(0);
  if (!text) return err(std::move(text).error());
  return std::optional<std::string>(std::move(*text));
}

Status<> save(const Db& db, const Table& t, std::string_view cache_key, std::string_view json,
              std::int64_t now) {
  auto key = canonical_key(cache_key);
  if (!key) return err("invalid media cache key: " + std::string(cache_key));
  auto lock = db.db_lock();
  if (!lock) return err(std::move(lock).error());
  auto& conn = lock->conn();
  auto upsert = conn.prepare_bound(t.upsert, *key, json, now);
  if (!upsert) return err(std::move(upsert).error());
  if (auto st = upsert->run(); !st) return st;
  // Purging after the upsert counts the new row: at 501 probes the one with the lowest updated_at
  // goes, and on a tie the one with the lower rowid.
  auto purge = conn.prepare_bound(t.purge, static_cast<std::int64_t>(t.max_rows));
  if (!purge) return err(std::move(purge).error());
  return purge->run();
}

}  // namespace

std::string media_cache_key(std::string_view hash, std::int64_t file_index) {
  auto canonical = db::row_hash(hash);
  // A hash that row_hash refuses is kept as given, so no error shows here; load then finds nothing
  // under such a key and save rejects it.
  return (canonical ? *canonical : std::string(hash)) + ":" + std::to_string(file_index);
}

Result<std::optional<std::string>> load_probe(const Db& db, std::string_view cache_key) {
  return load(db, kProbes, cache_key);
}

Status<> save_probe(const Db& db, std::string_view cache_key, std::string_view probe_json) {
  // Probe times are in milliseconds and plan times in seconds. A purge compares rows of one table
  // only, so the units may differ between the tables but not within one.
  return save(db, kProbes, cache_key, probe_json, now_ms_saturating());
}

Result<std::optional<std::string>> load_keyframe_plan(const Db& db, std::string_view cache_key) {
  return load(db, kPlans, cache_key);
}

Status<> save_keyframe_plan(const Db& db, std::string_view cache_key, std::string_view plan_json) {
  return save(db, kPlans, cache_key, plan_json, static_cast<std::int64_t>(now_secs()));
}

}  // namespace corvanta
