/*
 * Carries a device code from request to token pickup. insert_device_code stores a pending row,
 * deny_code_row or approve_code_tx settles it by user code, device_code_status reports it, and
 * take_issued_tokens hands the tokens over and deletes the row. Rows are keyed by credential_hash
 * of the device code, and the same hash keys the in-memory handover table that holds the plain
 * tokens after approval. Each public function takes db_lock once and keeps it to the end, so row
 * and entry stay in step; the mutex is not recursive, so none may call another while holding it.
 */
#include "db/device_codes.hpp"

#include "db/credential_hash.hpp"
#include "db/issued_tokens.hpp"
#include "db/statement_args.hpp"
#include "db/transaction.hpp"

namespace corvanta {

namespace {

using db::Connection;

constexpr const char* kInsert = R"sql(
INSERT INTO v1_device_codes (device_code, user_code, label, status, device_id, issued_token,
                             issued_sync_token, device_key_hash, kind, platform, client_ip,
                             expires_at, created_at)
VALUES (?1, ?2, ?3, 'pending', NULL, NULL, NULL, ?4, ?5, ?6, ?7, ?8, ?9)
)sql";

// Ties in created_at keep the later insert.
constexpr const char* kKeepNewest = R"sql(
DELETE FROM v1_device_codes WHERE device_code NOT IN (
  SELECT device_code FROM v1_device_codes ORDER BY created_at DESC, rowid DESC LIMIT ?1)
)sql";

// Runs as separate statements without a transaction, so deletes already made stay when a later
// step fails. Expired rows go first, and the trim comes last so that the new row counts towards
// kDeviceCodesKept.
Status<> insert_steps(Connection& conn, const NewDeviceCode& c, const std::string& stored) {
  if (auto st = db::run_args(conn, "DELETE FROM v1_device_codes WHERE expires_at <= ?1", c.now); !st) return st;
  // A device that asks again replaces its own pending code; without a key hash there is nothing to
  // match, and older codes stay until they expire or are trimmed.
  if (c.device_key_hash) {
    if (auto st = db::run_args(conn, "DELETE FROM v1_device_codes WHERE device_key_hash = ?1 AND status = 'pending'",
                      *c.device_key_hash);
        !st)
      return st;
  }
  if (auto st = db::run_args(conn, kInsert, stored, c.user_code, c.label, c.device_key_hash, c.kind, c.platform,
                    c.client_ip, c.expires_at, c.now);
      !st)
    return st;
  return db::run_args(conn, kKeepNewest, kDeviceCodesKept);
}

struct CodeRow {
  std::string label;
  std::optional<std::string> device_key_hash, kind, platform, client_ip;
  std::string device_code;
  std::int64_t expires_at = 0;
};

// Finds a code that can still be approved, or gives an empty optional. A code is live strictly
// before its expiry: with expires_at 1000 it is found at now 999 and not at 1000, the same moment
// from which the purges delete it.
Result<std::optional<CodeRow>> pending_row(Connection& conn, const std::string& user_code, std::int64_t now) {
  auto stmt = db::prepare_args(conn,
                               "SELECT label, CAST(device_key_hash AS BLOB), CAST(kind AS BLOB), "
                               "CAST(platform AS BLOB), CAST(client_ip AS BLOB), device_code, expires_at "
                               "FROM v1_device_codes "
                               "WHERE user_code = ?1 AND status = 'pending' AND expires_at > ?2",
                               user_code, now);
  if (!stmt) return err(std::move(stmt).error());
  auto row = stmt->step();
  if (!row) return err(std::move(row).error());
  if (!*row) return std::optional<CodeRow>{};
  CodeRow r;
  auto label = stmt->text(0);
  if (!label) return err(std::move(label).error());
  r.label = std::move(*label);
  // The order has to follow the SELECT: entry 0 takes column 1 and entry 3 takes column 4.
  std::optional<std::string>* opts[] = {&r.device_key_hash, &r.kind, &r.platform, &r.client_ip};
  for (int i = 0; i < 4; ++i) {
    auto v = db::nullable_text(*stmt, i + 1);
    if (!v) return err(std::move(v).error());
    *opts[i] = std::move(*v);
  }
  auto code = stmt->text(5);
  if (!code) return err(std::move(code).error());
  r.device_code = std::move(*code);
  auto expires = stmt->int64(6);
  if (!expires) return err(std::move(expires).error());
  r.expires_at = *expires;
  return std::optional<CodeRow>(std::move(r));
}

// Turns the pending row into a device with its sync token. Label, key hash, kind, platform and
// address come from the row as stored at request time, not from the approval. Only token hashes
// are written to the database. The three writes need the caller's transaction, or a failure midway
// would leave a device without its sync token.
Status<> approve_steps(Connection& conn, const CodeApproval& a, const CodeRow& row) {
  if (auto st = db::run_args(conn,
                    "INSERT INTO v1_devices (id, token_hash, label, created_at, revoked_at, device_key_hash, "
                    "sync_token_id, kind, platform, last_seen_at, last_ip) "
                    "VALUES (?1, ?2, ?3, ?4, NULL, ?5, NULL, ?6, ?7, ?4, ?8)",
                    a.device_id, a.device_token_hash, row.label, a.now, row.device_key_hash, row.kind,
                    row.platform, row.client_ip);
      !st)
    return st;
  if (auto st = db::run_args(conn,
                    "INSERT INTO v1_sync_tokens (id, token_hash, parent_device_id, name, created_at, revoked_at) "
                    "VALUES (?1, ?2, ?3, ?4, ?5, NULL)",
                    a.sync_id, a.sync_token_hash, a.device_id, a.group_name, a.now);
      !st)
    return st;
  return db::run_args(conn,
             "UPDATE v1_device_codes SET status = 'approved', device_id = ?2, issued_token = NULL, "
             "issued_sync_token = NULL WHERE user_code = ?1 AND status = 'pending'",
             a.user_code, a.device_id);
}

}  // namespace

Status<> insert_device_code(const Db& db, const NewDeviceCode& code) {
  const std::string stored = credential_hash(code.device_code);
  auto lock = db.db_lock();
  if (!lock) return err(std::move(lock).error());
  auto& conn = lock->conn();
  auto* table = &lock->handover();
  auto st = insert_steps(conn, code, stored);
  // A new row never inherits tokens; entries of purged rows go with them,
  // also when a later step failed.
  if (st) table->erase(stored);
  auto swept = db::drop_orphaned_entries(conn, *table, code.now);
  if (!st) return st;
  return swept;
}

// Only a live pending code can be denied, so the handover table needs no change: entries are added
// on approval alone.
Result<bool> deny_code_row(const Db& db, std::string_view user_code, std::int64_t now) {
  auto lock = db.db_lock();
  if (!lock) return err(std::move(lock).error());
  auto& conn = lock->conn();
  if (auto st = db::run_args(conn,
                    "UPDATE v1_device_codes SET status = 'denied', issued_token = NULL, "
                    "issued_sync_token = NULL "
                    "WHERE user_code = ?1 AND status = 'pending' AND expires_at > ?2",
                    user_code, now);
      !st)
    return err(std::move(st).error());
  // Zero changed rows means the code is unknown, expired or already settled, and the answer is
  // false. The count is still that of this update because the lock is held.
  return conn.changes() > 0;
}

// Returns false when no live pending row matches, and an error when a statement fails; neither
// leaves a half-made approval. tx is declared after lock, so it is destroyed first and its
// rollback runs while the connection is still held.
Result<bool> approve_code_tx(const Db& db, const CodeApproval& approval) {
  auto lock = db.db_lock();
  if (!lock) return err(std::move(lock).error());
  auto& conn = lock->conn();
  auto* table = &lock->handover();
  auto tx = db::Transaction::begin(conn);
  if (!tx) return err(std::move(tx).error());
  auto row = pending_row(conn, approval.user_code, approval.now);
  if (!row) return err(std::move(row).error());
  if (!*row) return false;  // the transaction rolls back
  if (auto st = approve_steps(conn, approval, **row); !st) return err(std::move(st).error());
  if (auto st = tx->commit(); !st) return err(std::move(st).error());
  // Put only after the commit, so a failed one leaves no tokens for a code that was not approved.
  // The lock is still held, so no status call sees the approved row without its entry.
  table->put((*row)->device_code,
                db::HandoverEntry{approval.device_token, approval.sync_token, (*row)->expires_at});
  return true;
}

// Only reads, so an app can poll it without using the tokens up. Expiry is not filtered: a row
// past its time is returned until something deletes it, and the caller has expires_at to compare.
Result<std::optional<DeviceCodeState>> device_code_status(const Db& db, std::string_view device_code) {
  const std::string stored = credential_hash(device_code);
  auto lock = db.db_lock();
  if (!lock) return err(std::move(lock).error());
  auto& conn = lock->conn();
  auto* table = &lock->handover();
  auto stmt = db::prepare_args(conn,
                               "SELECT status, CAST(issued_token AS BLOB), CAST(issued_sync_token AS BLOB), "
                               "expires_at FROM v1_device_codes WHERE device_code = ?1",
                               stored);
  if (!stmt) return err(std::move(stmt).error());
  auto row = stmt->step();
  if (!row) return err(std::move(row).error());
  if (!*row) return std::optional<DeviceCodeState>{};
  DeviceCodeState state;
  auto status = stmt->text(0);
  if (!status) return err(std::move(status).error());
  state.status = std::move(*status);
  auto token = db::nullable_text(*stmt, 1);
  if (!token) return err(std::move(token).error());
  auto sync = db::nullable_text(*stmt, 2);
  if (!sync) return err(std::move(sync).error());
  auto expires = stmt->int64(3);
  if (!expires) return err(std::move(expires).error());
  state.expires_at = *expires;
  // Both tokens come from one source: a table entry wins as a whole, and the row's columns serve
  // only without one.
  if (const auto* entry = table->find(stored)) {
    state.issued_token = entry->device_token;
    state.issued_sync_token = entry->sync_token;
  } else {
    state.issued_token = std::move(*token);
    state.issued_sync_token = std::move(*sync);
  }
  return std::optional<DeviceCodeState>(std::move(state));
}

// Deletes the row and the entry as it returns the tokens, so a second call finds nothing. The
// delete has no status condition: calling this for a pending or denied code removes that row too
// and returns none.
Result<std::optional<IssuedTokens>> take_issued_tokens(const Db& db, std::string_view device_code) {
  const std::string stored = credential_hash(device_code);
  auto lock = db.db_lock();
  if (!lock) return err(std::move(lock).error());
  auto& conn = lock->conn();
  auto* table = &lock->handover();

  auto stmt = db::prepare_args(conn,
                               "SELECT CAST(issued_token AS BLOB), CAST(issued_sync_token AS BLOB) "
                               "FROM v1_device_codes WHERE device_code = ?1 AND status = 'approved'",
                               stored);
  if (!stmt) return err(std::move(stmt).error());
  auto row = stmt->step();
  if (!row) return err(std::move(row).error());
  const bool approved = *row;
  std::optional<std::string> token, sync;
  if (approved) {
    auto t = db::nullable_text(*stmt, 0);
    if (!t) return err(std::move(t).error());
    auto s = db::nullable_text(*stmt, 1);
    if (!s) return err(std::move(s).error());
    token = std::move(*t);
    sync = std::move(*s);
  }
  stmt = db::prepare_args(conn, "DELETE FROM v1_device_codes WHERE device_code = ?1", stored);
  if (!stmt) return err(std::move(stmt).error());
  // The entry stays while its row does, so a failed delete can be retried.
  if (auto st = stmt->run(); !st) return err(std::move(st).error());
  if (auto entry = table->take(stored)) {
    token = std::move(entry->device_token);
    sync = std::move(entry->sync_token);
  }
  // An empty device token counts as none, and without a device token a sync token is not returned
  // either.
  if (!approved || !token || token->empty()) return std::optional<IssuedTokens>{};
  IssuedTokens out{std::move(*token), std::nullopt};
  if (sync && !sync->empty()) out.sync_token = std::move(*sync);
  return std::optional<IssuedTokens>(std::move(out));
}

Status<> prune_expired_device_codes(const Db& db, std::int64_t now) {
  auto lock = db.db_lock();
  if (!lock) return err(std::move(lock).error());
  auto& conn = lock->conn();
  auto* table = &lock->handover();
  // The sweep below runs even when this delete fails, and the delete's error is then the one
  // returned.
  auto st = db::run_args(conn, "DELETE FROM v1_device_codes WHERE expires_at <= ?1", now);
  auto swept = db::drop_orphaned_entries(conn, *table, now);
  if (!st) return st;
  return swept;
}

// Lists live pending codes newest first, at most 32. A failure in one row gives up the whole list
// and returns the error.
Result<std::vector<PendingCodeRow>> list_pending_codes(const Db& db, std::int64_t now,
                                                       const IpTextLanTest& lan_test) {
  auto lock = db.db_lock();
  if (!lock) return err(std::move(lock).error());
  auto stmt = db::prepare_args(lock->conn(),
                               "SELECT user_code, label, CAST(kind AS BLOB), CAST(platform AS BLOB), "
                               "CAST(client_ip AS BLOB), CAST(device_key_hash AS BLOB), expires_at, created_at "
                               "FROM v1_device_codes WHERE status = 'pending' AND expires_at > ?1 "
                               "ORDER BY created_at DESC, rowid DESC LIMIT 32",
                               now);
  if (!stmt) return err(std::move(stmt).error());
  std::vector<PendingCodeRow> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return err(std::move(row).error());
    if (!*row) return out;
    PendingCodeRow r;
    auto user_code = stmt->text(0);
    if (!user_code) return err(std::move(user_code).error());
    auto label = stmt->text(1);
    if (!label) return err(std::move(label).error());
    r.user_code = std::move(*user_code);
    r.label = std::move(*label);
    std::optional<std::string> key_hash;
    std::optional<std::string>* opts[] = {&r.kind, &r.platform, &r.client_ip, &key_hash};
    for (int i = 0; i < 4; ++i) {
      auto v = db::nullable_text(*stmt, i + 2);
      if (!v) return err(std::move(v).error());
      *opts[i] = std::move(*v);
    }
    auto expires = stmt->int64(6);
    if (!expires) return err(std::move(expires).error());
    auto created = stmt->int64(7);
    if (!created) return err(std::move(created).error());
    r.expires_at = *expires;
    r.created_at = *created;
    r.device_key_tag = nonempty_text(key_hash);
    // Without a lan_test the field keeps its default.
    if (lan_test) r.client_is_lan = lan_test(r.client_ip);
    out.push_back(std::move(r));
  }
}

}  // namespace corvanta
