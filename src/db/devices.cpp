/*
 * Looks up paired devices by token hash, records their activity, lets new ones join a group
 * through a sync token, and revokes devices or renames groups. Each public function first takes
 * the database lock, then runs its SQL on that connection, directly or through the helpers at the
 * top. Where a check and a write, or two writes, belong together, a transaction surrounds them and
 * leaving before commit drops the changes. Revoking sets revoked_at instead of deleting the row,
 * and only where it is still NULL, so a second call changes nothing and the first time stands.
 * Database errors are passed up apart from the absent or false answers.
 */
#include "db/devices.hpp"

#include "db/statement_args.hpp"
#include "db/transaction.hpp"

namespace corvanta {

namespace {

using db::Connection;

// active speaks for the group row alone; whether the parent device is still active is a separate
// question that claim_steps puts to device_active.
struct GroupRow {
  std::string id;
  std::string parent_device_id;
  bool active = false;
};

// A revoked group is returned too, with active false, so the caller has to test the flag as well
// as the presence of a row.
Result<std::optional<GroupRow>> group_by_token(Connection& conn, const std::string& token_hash) {
  auto stmt = db::prepare_args(conn,
                               "SELECT id, parent_device_id, revoked_at IS NULL FROM v1_sync_tokens "
                               "WHERE token_hash = ?1",
                               token_hash);
  if (!stmt) return err(std::move(stmt).error());
  auto row = stmt->step();
  if (!row) return err(std::move(row).error());
  if (!*row) return std::optional<GroupRow>{};
  GroupRow g;
  auto id = stmt->text(0);
  if (!id) return err(std::move(id).error());
  auto parent = stmt->text(1);
  if (!parent) return err(std::move(parent).error());
  auto active = stmt->int64(2);
  if (!active) return err(std::move(active).error());
  g.id = std::move(*id);
  g.parent_device_id = std::move(*parent);
  // The third column is the SQL test revoked_at IS NULL, which yields 1 or 0.
  g.active = *active == 1;
  return std::optional<GroupRow>(std::move(g));
}

// An unknown id gives the same false as a revoked device. Works on a connection the caller has
// locked, so both is_device_active and a running claim can use it.
Result<bool> device_active(Connection& conn, const std::string& id) {
  auto stmt = db::prepare_args(conn,
                               "SELECT CASE WHEN revoked_at IS NULL THEN 1 ELSE 0 END FROM v1_devices "
                               "WHERE id = ?1",
                               id);
  if (!stmt) return err(std::move(stmt).error());
  auto row = stmt->step();
  if (!row) return err(std::move(row).error());
  if (!*row) return false;
  auto flag = stmt->int64(0);
  if (!flag) return err(std::move(flag).error());
  return *flag == 1;
}

// An active device of the same app key inside the group (the parent or a
// device that joined it).
Result<std::optional<std::string>> same_key_device(Connection& conn, const std::string& key_hash,
                                                   const GroupRow& group) {
  // The key is matched only inside this group and only among active devices. The same app in
  // another group, or one whose device was revoked, is therefore not found and gets a new row from
  // claim_steps.
  auto stmt = db::prepare_args(conn,
                               "SELECT id FROM v1_devices WHERE device_key_hash = ?1 AND revoked_at IS NULL "
                               "AND (sync_token_id = ?2 OR id = ?3) LIMIT 1",
                               key_hash, group.id, group.parent_device_id);
  if (!stmt) return err(std::move(stmt).error());
  auto row = stmt->step();
  if (!row) return err(std::move(row).error());
  if (!*row) return std::optional<std::string>{};
  auto id = stmt->text(0);
  if (!id) return err(std::move(id).error());
  return std::optional<std::string>(std::move(*id));
}

// The body of a claim: check the group, check its parent, then update one device or insert one.
// All the checks come before the first write, so an absent result means nothing was changed.
Result<std::optional<std::string>> claim_steps(Connection& conn, const DeviceClaim& c) {
  auto group = group_by_token(conn, c.sync_token_hash);
  if (!group) return err(std::move(group).error());
  // An unknown token, a revoked group and a revoked parent all end in the same absent result, so
  // the caller cannot tell them apart.
  if (!*group || !(*group)->active) return std::optional<std::string>{};
  auto parent_active = device_active(conn, (*group)->parent_device_id);
  if (!parent_active) return err(std::move(parent_active).error());
  if (!*parent_active) return std::optional<std::string>{};

  // Without a key hash there is nothing to recognise the app by, so each such claim adds a new
  // device.
  if (c.device_key_hash) {
    auto existing = same_key_device(conn, *c.device_key_hash, **group);
    if (!existing) return err(std::move(existing).error());
    // The label is replaced outright, while kind, platform and last_ip keep their stored values
    // when the claim brings none.
    if (*existing) {
      // Re-pairing: same id, created_at, group and key; the old token stops matching.
      if (auto st = db::run_args(conn,
                        "UPDATE v1_devices SET token_hash = ?2, label = ?3, kind = COALESCE(?4, kind), "
                        "platform = COALESCE(?5, platform), last_seen_at = ?6, "
                        "last_ip = COALESCE(?7, last_ip) WHERE id = ?1",
                        **existing, c.device_token_hash, c.label, c.kind, c.platform, c.now, c.client_ip);
          !st)
        return err(std::move(st).error());
      // The id in the claim goes unused on this path. If the claim proposes d9 and the key belongs
      // to device d2, the result is d2, so the caller must go on with the returned id.
      return existing;
    }
  }
  // ?4 fills both created_at and last_seen_at, so a new device counts as active from the moment it
  // joins. Storing the group's id in sync_token_id is what makes it a member, and storing the key
  // hash lets a later claim find this row again.
  if (auto st = db::run_args(conn,
                    "INSERT INTO v1_devices (id, token_hash, label, created_at, revoked_at, device_key_hash, "
                    "sync_token_id, kind, platform, last_seen_at, last_ip) "
                    "VALUES (?1, ?2, ?3, ?4, NULL, ?5, ?6, ?7, ?8, ?4, ?9)",
                    c.device_id, c.device_token_hash, c.label, c.now, c.device_key_hash, (*group)->id, c.kind,
                    c.platform, c.client_ip);
      !st)
    return err(std::move(st).error());
  return std::optional<std::string>(c.device_id);
}

}  // namespace

// Revoked devices are returned as well, so a caller that admits requests by token must look at
// revoked_at itself.
Result<std::optional<DeviceTokenRow>> find_device_by_token(const Db& db, std::string_view token_hash) {
  auto lock = db.db_lock();
  if (!lock) return err(std::move(lock).error());
  auto stmt = db::prepare_args(lock->conn(),
                               "SELECT id, label, CAST(revoked_at AS BLOB), CAST(last_seen_at AS BLOB), "
                               "CAST(last_ip AS BLOB) FROM v1_devices WHERE token_hash = ?1",
                               token_hash);
  if (!stmt) return err(std::move(stmt).error());
  auto row = stmt->step();
  if (!row) return err(std::move(row).error());
  if (!*row) return std::optional<DeviceTokenRow>{};
  DeviceTokenRow d;
  auto id = stmt->text(0);
  if (!id) return err(std::move(id).error());
  auto label = stmt->text(1);
  if (!label) return err(std::move(label).error());
  auto revoked = db::nullable_int64(*stmt, 2);
  if (!revoked) return err(std::move(revoked).error());
  auto seen = db::nullable_int64(*stmt, 3);
  if (!seen) return err(std::move(seen).error());
  auto ip = db::nullable_text(*stmt, 4);
  if (!ip) return err(std::move(ip).error());
  // The row is filled only after each column was read without error.
  d.id = std::move(*id);
  d.label = std::move(*label);
  d.revoked_at = *revoked;
  d.last_seen_at = *seen;
  d.last_ip = std::move(*ip);
  return std::optional<DeviceTokenRow>(std::move(d));
}

Result<bool> is_device_active(const Db& db, std::string_view id) {
  auto lock = db.db_lock();
  if (!lock) return err(std::move(lock).error());
  return device_active(lock->conn(), std::string(id));
}

// Success does not prove that a row was updated: a revoked or unknown id matches nothing and the
// count is not reported.
Status<> touch_device(const Db& db, std::string_view id, std::int64_t now,
                      const std::optional<std::string>& ip) {
  auto lock = db.db_lock();
  if (!lock) return err(std::move(lock).error());
  return db::run_args(lock->conn(),
             "UPDATE v1_devices SET last_seen_at = ?2, last_ip = COALESCE(?3, last_ip) "
             "WHERE id = ?1 AND revoked_at IS NULL",
             id, now, ip);
}

// The lock and the transaction span the checks and the write, so the group cannot be revoked
// through this lock after it was found active and before the device is stored.
Result<std::optional<std::string>> claim_with_sync_token(const Db& db, const DeviceClaim& claim) {
  auto lock = db.db_lock();
  if (!lock) return err(std::move(lock).error());
  auto& conn = lock->conn();
  auto tx = db::Transaction::begin(conn);
  if (!tx) return err(std::move(tx).error());
  auto id = claim_steps(conn, claim);
  if (!id) return id;  // rolled back
  // The token was refused before any write, so there is nothing to commit.
  if (!*id) return id;
  if (auto st = tx->commit(); !st) return err(std::move(st).error());
  return id;
}

// True only for the call that did the revoking. If the device is the parent of a group, the group
// row stays unrevoked, yet claim_steps refuses new claims on it because the parent is no longer
// active.
Result<bool> revoke_device(const Db& db, std::string_view id, std::int64_t now) {
  auto lock = db.db_lock();
  if (!lock) return err(std::move(lock).error());
  auto changed = db::run_changes(lock->conn(),
                             "UPDATE v1_devices SET revoked_at = ?2 WHERE id = ?1 AND revoked_at IS NULL", id, now);
  if (!changed) return err(std::move(changed).error());
  return *changed > 0;
}

Result<bool> revoke_device_sync_tokens(const Db& db, std::string_view id, std::int64_t now) {
  auto lock = db.db_lock();
  if (!lock) return err(std::move(lock).error());
  auto& conn = lock->conn();
  auto tx = db::Transaction::begin(conn);
  if (!tx) return err(std::move(tx).error());
  auto changed = db::run_changes(conn, "UPDATE v1_devices SET revoked_at = ?2 WHERE id = ?1 AND revoked_at IS NULL",
                             id, now);
  if (!changed) return err(std::move(changed).error());
  // The groups are touched only when this very call revoked the device; an unknown or already
  // revoked id ends here with nothing written.
  if (*changed == 0) return false;
  if (auto st = db::run_args(conn,
                    "UPDATE v1_sync_tokens SET revoked_at = ?2 WHERE parent_device_id = ?1 AND revoked_at IS NULL",
                    id, now);
      !st)
    return err(std::move(st).error());
  if (auto st = tx->commit(); !st) return err(std::move(st).error());
  return true;
}

// False means there is no group row with that id. The id of a lone device, which the owner's list
// also shows as a group id, ends that way, in line with canRename being false for it.
Result<bool> rename_sync_token(const Db& db, std::string_view group_id, const std::optional<std::string>& name) {
  auto lock = db.db_lock();
  if (!lock) return err(std::move(lock).error());
  auto changed = db::run_changes(lock->conn(), "UPDATE v1_sync_tokens SET name = ?2 WHERE id = ?1", group_id, name);
  if (!changed) return err(std::move(changed).error());
  return *changed > 0;
}

}  // namespace corvanta
