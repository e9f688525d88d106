/*
 * Brings a database to the current table layout, whether it is new or was created with fewer
 * columns. apply_schema creates absent tables, adds absent columns, builds the indexes and then
 * stamps the version number, stopping at the first error. Each step checks what is already there,
 * so the whole sequence can be repeated on every open and picks up after an earlier failure.
 */
#include "db/schema.hpp"

#include <string>

namespace corvanta::db {

namespace {

// IF NOT EXISTS leaves an existing table exactly as it is, so a column added to a definition here
// reaches older databases only through kAddedColumns. WAL mode is stored in the database file, but
// synchronous belongs to the connection and has to be set on each one. SQLite refuses to switch
// into WAL mode inside a transaction, so this batch must run outside one.
constexpr const char* kSchemaBatch = R"sql(
PRAGMA journal_mode = WAL;
PRAGMA synchronous = NORMAL;

CREATE TABLE IF NOT EXISTS torrents (
  hash TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  name TEXT NOT NULL,
  link TEXT NOT NULL,
  poster TEXT NOT NULL,
  category TEXT NOT NULL,
  data TEXT NOT NULL,
  torrent_blob BLOB,
  file_stats_json TEXT NOT NULL,
  torrent_size INTEGER NOT NULL,
  timestamp INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS viewed (
  hash TEXT NOT NULL,
  file_index INTEGER NOT NULL,
  PRIMARY KEY (hash, file_index)
);
CREATE TABLE IF NOT EXISTS settings (
  key TEXT PRIMARY KEY,
  value_json TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS probes (
  cache_key TEXT PRIMARY KEY,
  probe_json TEXT NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS kv (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS peer_cache (
  hash TEXT NOT NULL,
  addr TEXT NOT NULL,
  seen_at INTEGER NOT NULL,
  PRIMARY KEY (hash, addr)
);
CREATE TABLE IF NOT EXISTS keyframe_plans (
  cache_key TEXT PRIMARY KEY,
  plan_json TEXT NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS info_cache (
  hash TEXT PRIMARY KEY,
  torrent_blob BLOB NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS v1_devices (
  id TEXT PRIMARY KEY,
  token_hash TEXT UNIQUE NOT NULL,
  label TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  revoked_at INTEGER,
  device_key_hash TEXT,
  sync_token_id TEXT,
  kind TEXT,
  platform TEXT,
  last_seen_at INTEGER,
  last_ip TEXT
);
CREATE TABLE IF NOT EXISTS v1_device_codes (
  device_code TEXT PRIMARY KEY,
  user_code TEXT UNIQUE NOT NULL,
  label TEXT NOT NULL,
  status TEXT NOT NULL,
  device_id TEXT,
  issued_token TEXT,
  issued_sync_token TEXT,
  device_key_hash TEXT,
  kind TEXT,
  platform TEXT,
  client_ip TEXT,
  expires_at INTEGER NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS v1_sync_tokens (
  id TEXT PRIMARY KEY,
  token_hash TEXT UNIQUE NOT NULL,
  parent_device_id TEXT NOT NULL,
  name TEXT,
  created_at INTEGER NOT NULL,
  revoked_at INTEGER
);
)sql";

// After the added columns: an older v1_devices lacks sync_token_id until then.
constexpr const char* kIndexBatch = R"sql(
CREATE INDEX IF NOT EXISTS idx_torrents_timestamp ON torrents(timestamp DESC);
CREATE INDEX IF NOT EXISTS idx_peer_cache_seen_at ON peer_cache(hash, seen_at DESC);
CREATE INDEX IF NOT EXISTS idx_v1_codes_expires ON v1_device_codes(expires_at);
CREATE INDEX IF NOT EXISTS idx_v1_sync_parent ON v1_sync_tokens(parent_device_id);
CREATE INDEX IF NOT EXISTS idx_v1_devices_sync ON v1_devices(sync_token_id);
)sql";

// One column to add with ALTER TABLE. The type carries no NOT NULL, since SQLite accepts that for
// an added column only with a non-null default; rows that already exist read NULL in the new
// column. Entries must match the definitions in kSchemaBatch, or new and upgraded databases would
// differ.
struct AddedColumn {
  const char* table;
  const char* column;
  const char* type;
};

// Columns that older databases lack; fixed names, never outside input.
constexpr AddedColumn kAddedColumns[] = {
    {"v1_devices", "device_key_hash", "TEXT"},
    {"v1_devices", "sync_token_id", "TEXT"},
    {"v1_devices", "kind", "TEXT"},
    {"v1_devices", "platform", "TEXT"},
    {"v1_devices", "last_seen_at", "INTEGER"},
    {"v1_devices", "last_ip", "TEXT"},
    {"v1_device_codes", "issued_sync_token", "TEXT"},
    {"v1_device_codes", "device_key_hash", "TEXT"},
    {"v1_device_codes", "kind", "TEXT"},
    {"v1_device_codes", "platform", "TEXT"},
    {"v1_device_codes", "client_ip", "TEXT"},
    {"v1_sync_tokens", "name", "TEXT"},
};

Result<bool> has_column(Connection& conn, const AddedColumn& c) {
  auto stmt = conn.prepare(std::string("PRAGMA table_info(") + c.table + ")");
  if (!stmt) return err(std::move(stmt).error());
  for (;;) {
    auto row = stmt->step();
    if (!row) return err(std::move(row).error());
    // The rows ran out without a match. A table that does not exist gives no rows at all and so
    // also ends here as false.
    if (!*row) return false;
    // table_info returns one row per column of the table, with the column's name at index 1, after
    // its number.
    auto name = stmt->text(1);
    if (!name) return err(std::move(name).error());
    if (*name == c.column) return true;
  }
}

Status<> add_missing_columns(Connection& conn) {
  for (const auto& c : kAddedColumns) {
    auto present = has_column(conn, c);
    if (!present) return err(std::move(present).error());
    // SQLite has no IF NOT EXISTS for ADD COLUMN and fails on a duplicate name, so this test is
    // what makes a second run harmless. If an ALTER fails, a later run skips the columns already
    // added and goes on from there.
    if (*present) continue;
    std::string sql = std::string("ALTER TABLE ") + c.table + " ADD COLUMN " + c.column + " " + c.type + ";";
    if (auto st = conn.exec_batch(sql.c_str()); !st) return st;
  }
  return ok_unit();
}

// Stamps kSchemaVersion only on a database whose version is still 0, the value SQLite gives a new
// file. A positive number is left alone, even if it differs from kSchemaVersion, so raising the
// constant does not update databases already stamped.
Status<> ensure_user_version(Connection& conn) {
  auto stmt = conn.prepare("PRAGMA user_version");
  if (!stmt) return err(std::move(stmt).error());
  auto row = stmt->step();
  if (!row) return err(std::move(row).error());
  std::int64_t version = 0;
  if (*row) {
    auto v = stmt->int64(0);
    if (!v) return err(std::move(v).error());
    version = *v;
  }
  if (version > 0) return ok_unit();
  std::string sql = "PRAGMA user_version = " + std::to_string(kSchemaVersion) + ";";
  return conn.exec_batch(sql.c_str());
}

}  // namespace

Status<> apply_schema(Connection& conn) {
  if (auto st = conn.exec_batch(kSchemaBatch); !st) return st;
  if (auto st = add_missing_columns(conn); !st) return st;
  if (auto st = conn.exec_batch(kIndexBatch); !st) return st;
  // Comes last so that a database is not stamped when one of the steps before has failed.
  return ensure_user_version(conn);
}

}  // namespace corvanta::db
