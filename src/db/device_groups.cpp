// The owner's view of devices by group: the list, group revocation and the
// pruning of inactive groups.
#include <algorithm>
#include <map>

#include "db/devices.hpp"
#include "db/statement_args.hpp"
#include "db/transaction.hpp"

namespace corvanta {

namespace {

using db::Connection;

// Group values come from the group the device joined (child_s), else from a
// group it is the parent of (parent_s), column by column.
constexpr const char* kLocalDevicesQuery = R"sql(
SELECT d.id, d.label, CAST(d.kind AS BLOB), CAST(d.platform AS BLOB), d.created_at,
       CAST(d.last_seen_at AS BLOB), CAST(d.last_ip AS BLOB), CAST(d.device_key_hash AS BLOB),
       CAST(d.sync_token_id AS BLOB),
       CAST(COALESCE(child_s.id, parent_s.id) AS BLOB),
       CAST(COALESCE(child_s.name, parent_s.name) AS BLOB),
       CAST(COALESCE(child_s.parent_device_id, parent_s.parent_device_id) AS BLOB),
       CAST(COALESCE(child_s.revoked_at, parent_s.revoked_at) AS BLOB),
       CAST(COALESCE(child_s.created_at, parent_s.created_at) AS BLOB),
       CAST(pd.revoked_at AS BLOB)
FROM v1_devices d
LEFT JOIN v1_sync_tokens child_s ON child_s.id = d.sync_token_id
LEFT JOIN v1_sync_tokens parent_s ON parent_s.parent_device_id = d.id
LEFT JOIN v1_devices pd ON pd.id = COALESCE(child_s.parent_device_id, parent_s.parent_device_id)
WHERE d.revoked_at IS NULL
ORDER BY COALESCE(d.last_seen_at, d.created_at) DESC, d.created_at DESC
LIMIT ?1
)sql";

// One result row of kLocalDevicesQuery. The group fields stay empty for a device that neither
// joined a group nor is the parent of one. sync_revoked_at belongs to the group itself,
// parent_revoked_at to the device that is its parent.
struct DeviceRow {
  std::string id, label;
  std::optional<std::string> kind, platform;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> last_seen_at;
  std::optional<std::string> last_ip, device_key_hash, sync_token_id;
  std::optional<std::string> group_sync_id, group_name, parent_device_id;
  std::optional<std::int64_t> sync_revoked_at, sync_created_at, parent_revoked_at;

  // A device without a last_seen_at counts as active at its creation. The query's ORDER BY uses
  // the same fallback, so rows arrive by falling activity.
  std::int64_t activity() const { return last_seen_at.value_or(created_at); }
};

// Column numbers follow the SELECT list of kLocalDevicesQuery, so a column added or moved there
// must be renumbered here. Columns 0, 1 and 4 are read as plain values; the others may be NULL and
// go through the nullable readers.
Result<DeviceRow> read_device_row(const db::Statement& stmt) {
  DeviceRow r;
  auto id = stmt.text(0);
  if (!id) return err(std::move(id).error());
  auto label = stmt.text(1);
  if (!label) return err(std::move(label).error());
  auto created = stmt.int64(4);
  if (!created) return err(std::move(created).error());
  r.id = std::move(*id);
  r.label = std::move(*label);
  r.created_at = *created;
  const std::pair<int, std::optional<std::string>*> texts[] = {
      {2, &r.kind},           {3, &r.platform},   {6, &r.last_ip},          {7, &r.device_key_hash},
      {8, &r.sync_token_id},  {9, &r.group_sync_id}, {10, &r.group_name}, {11, &r.parent_device_id}};
  for (const auto& [column, target] : texts) {
    auto v = db::nullable_text(stmt, column);
    if (!v) return err(std::move(v).error());
    *target = std::move(*v);
  }
  const std::pair<int, std::optional<std::int64_t>*> numbers[] = {
      {5, &r.last_seen_at}, {12, &r.sync_revoked_at}, {13, &r.sync_created_at}, {14, &r.parent_revoked_at}};
  for (const auto& [column, target] : numbers) {
    auto v = db::nullable_int64(stmt, column);
    if (!v) return err(std::move(v).error());
    *target = *v;
  }
  return r;
}

// The shared query of the owner's list and the prune, on a locked
// connection or an open transaction. A null lan_test leaves isLan absent.
Result<LocalDevices> query_local_devices(Connection& conn, std::int64_t limit, const IpTextLanTest& lan_test) {
  // The limit applies to devices before they are grouped, so a group's values are drawn from its
  // listed members only.
  auto stmt = db::prepare_args(conn, kLocalDevicesQuery, limit);
  if (!stmt) return err(std::move(stmt).error());
  LocalDevices out;
  std::map<std::string, std::size_t> group_index;
  for (;;) {
    auto step = stmt->step();
    if (!step) return err(std::move(step).error());
    if (!*step) break;
    auto row = read_device_row(*stmt);
    if (!row) return err(std::move(row).error());
    const DeviceRow& r = *row;
    // A device that joined a group is filed under that group, a parent under the group it heads,
    // and any other device under its own id, so each row lands in some group. With parent P and
    // joined device J of group S, both get key S; a lone device D gets key D. revoke_group accepts
    // both kinds of id.
    std::string key = r.sync_token_id ? *r.sync_token_id : r.group_sync_id ? *r.group_sync_id : r.id;
    // The stored index is the position the new group is about to take. For a key already present,
    // emplace changes nothing and it->second is the earlier position.
    auto [it, fresh] = group_index.emplace(key, out.groups.size());
    if (fresh) {
      V1DeviceGroupDto g;
      g.id = key;
      g.name = r.group_name;
      g.parentDeviceId = r.parent_device_id;
      g.createdAt = r.sync_created_at.value_or(r.created_at);
      g.lastSeenAt = r.activity();
      // For a lone device group_sync_id is empty, which makes this false whatever the other two
      // fields hold.
      g.syncActive = r.group_sync_id && !r.sync_revoked_at && !r.parent_revoked_at;
      g.canRename = r.group_sync_id.has_value();
      out.groups.push_back(std::move(g));
    }
    // The reference is taken only after the push_back above, which may move the whole vector.
    V1DeviceGroupDto& g = out.groups[it->second];
    g.lastSeenAt = std::max(g.lastSeenAt, r.activity());
    // Example: group S was created at 100, its parent was created at 100 and last seen at 500, and
    // a joined device was created at 300 and has not been seen. The group ends with createdAt 100
    // and lastSeenAt 500.
    g.createdAt = std::min(g.createdAt, r.created_at);

    V1DeviceSummaryDto d;
    d.id = r.id;
    d.label = r.label;
    d.kind = r.kind;
    d.platform = r.platform;
    d.createdAt = r.created_at;
    d.lastSeenAt = r.last_seen_at;
    d.lastIp = r.last_ip;
    if (lan_test) d.isLan = lan_test(r.last_ip);
    // The map and g.id hold their own copies, so the key can be moved out here.
    d.groupId = std::move(key);
    d.via = r.sync_token_id ? "sync" : "code";
    d.deviceKeyTag = nonempty_text(r.device_key_hash);
    out.devices.push_back(std::move(d));
  }
  // Groups were added in order of their most active device, but createdAt can still drop with
  // later rows, so ties on lastSeenAt are settled only now: the newer group goes first.
  std::stable_sort(out.groups.begin(), out.groups.end(), [](const V1DeviceGroupDto& a, const V1DeviceGroupDto& b) {
    if (a.lastSeenAt != b.lastSeenAt) return a.lastSeenAt > b.lastSeenAt;
    return a.createdAt > b.createdAt;
  });
  return out;
}

// Needs an open transaction of the caller, because a group takes two updates that must hold
// together. The id is tried as a group first, and a revoked group is still found, so devices left
// active in it are revoked too.
Result<std::int64_t> revoke_group(Connection& conn, const std::string& group_id, std::int64_t now) {
  auto stmt = db::prepare_args(conn, "SELECT parent_device_id FROM v1_sync_tokens WHERE id = ?1", group_id);
  if (!stmt) return err(std::move(stmt).error());
  auto row = stmt->step();
  if (!row) return err(std::move(row).error());
  if (!*row) {
    // Not a group: the id of a device without one.
    return db::run_changes(conn, "UPDATE v1_devices SET revoked_at = ?2 WHERE id = ?1 AND revoked_at IS NULL",
                           group_id, now);
  }
  auto parent = stmt->text(0);
  if (!parent) return err(std::move(parent).error());
  // The IS NULL test keeps the time of the first revocation.
  if (auto st = db::run_args(conn, "UPDATE v1_sync_tokens SET revoked_at = ?2 WHERE id = ?1 AND revoked_at IS NULL",
                             group_id, now);
      !st)
    return err(std::move(st).error());
  // The count covers devices, not the group row, and skips those already revoked: a parent with
  // two joined devices, one of them revoked earlier, gives 2.
  return db::run_changes(conn,
                         "UPDATE v1_devices SET revoked_at = ?2 "
                         "WHERE (id = ?3 OR sync_token_id = ?1) AND revoked_at IS NULL",
                         group_id, now, *parent);
}

}  // namespace

Result<std::int64_t> revoke_group_tx(const Db& db, std::string_view group_id, std::int64_t now) {
  auto lock = db.db_lock();
  if (!lock) return err(std::move(lock).error());
  auto& conn = lock->conn();
  auto tx = db::Transaction::begin(conn);
  if (!tx) return err(std::move(tx).error());
  auto count = revoke_group(conn, std::string(group_id), now);
  if (!count) return count;
  if (auto st = tx->commit(); !st) return err(std::move(st).error());
  return count;
}

// Listing and revoking share one lock and one transaction, so no group is judged on activity that
// changed in between through this lock. The null lan_test is enough because isLan plays no part
// here.
Result<std::int64_t> prune_devices_tx(const Db& db, std::int64_t cutoff, std::int64_t now) {
  auto lock = db.db_lock();
  if (!lock) return err(std::move(lock).error());
  auto& conn = lock->conn();
  auto tx = db::Transaction::begin(conn);
  if (!tx) return err(std::move(tx).error());
  auto listed = query_local_devices(conn, kLocalDevicesListed, nullptr);
  if (!listed) return err(std::move(listed).error());
  std::int64_t total = 0;
  for (const auto& group : listed->groups) {
    // The newest activity in the group decides, and a group exactly at the cut-off stays. With
    // cutoff 400, a group whose devices were active at 500 and 300 is kept whole.
    if (group.lastSeenAt >= cutoff) continue;
    auto count = revoke_group(conn, group.id, now);
    if (!count) return count;  // rolls everything back
    total += *count;
  }
  if (auto st = tx->commit(); !st) return err(std::move(st).error());
  return total;
}

Result<LocalDevices> load_local_devices(const Db& db, const IpTextLanTest& lan_test) {
  auto lock = db.db_lock();
  if (!lock) return err(std::move(lock).error());
  return query_local_devices(lock->conn(), kLocalDevicesListed, lan_test);
}

}  // namespace corvanta
