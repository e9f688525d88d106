#pragma once
// Paired client apps (v1_devices) and their device groups (v1_sync_tokens).
// Token hashes are credential_hash values computed by the caller; times are
// milliseconds since the Unix epoch, passed in as now. Unknown ids and
// hashes give absent, false or 0, never an error.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/db.hpp"
#include "db/device_text.hpp"

namespace corvanta {

struct DeviceTokenRow {
  std::string id;
  std::string label;
  std::optional<std::int64_t> revoked_at;
  std::optional<std::int64_t> last_seen_at;
  std::optional<std::string> last_ip;
};

struct DeviceClaim {
  std::string sync_token_hash;
  std::string device_id;
  std::string device_token_hash;
  std::string label;
  std::optional<std::string> device_key_hash;
  std::optional<std::string> kind;
  std::optional<std::string> platform;
  std::optional<std::string> client_ip;
  std::int64_t now = 0;
};

// One active device of the owner's list; member names are the JSON keys.
struct V1DeviceSummaryDto {
  std::string id;
  std::string label;
  std::optional<std::string> kind;
  std::optional<std::string> platform;
  std::int64_t createdAt = 0;
  std::optional<std::int64_t> lastSeenAt;
  std::optional<std::string> lastIp;
  std::optional<bool> isLan;
  std::string groupId;
  std::string via;  // "sync" (joined by a claim) or "code"
  std::optional<std::string> deviceKeyTag;
  bool operator==(const V1DeviceSummaryDto&) const = default;
};

struct V1DeviceGroupDto {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> parentDeviceId;
  bool syncActive = false;
  bool canRename = false;
  std::int64_t createdAt = 0;
  std::int64_t lastSeenAt = 0;
  bool operator==(const V1DeviceGroupDto&) const = default;
};

struct LocalDevices {
  std::vector<V1DeviceSummaryDto> devices;  // most recently active first
  std::vector<V1DeviceGroupDto> groups;     // most recently active first
};

inline constexpr std::int64_t kLocalDevicesListed = 500;

// The device of a token hash, revoked or not.
Result<std::optional<DeviceTokenRow>> find_device_by_token(const Db& db, std::string_view token_hash);
// Whether a device of that id exists and is not revoked.
Result<bool> is_device_active(const Db& db, std::string_view id);
// Activity of an active device; an absent ip keeps the stored one.
Status<> touch_device(const Db& db, std::string_view id, std::int64_t now,
                      const std::optional<std::string>& ip);
// Joins the group of an active sync token whose parent device is active:
// re-pairs the group's active device of the same app key, else adds a
// device. The device id, or absent when the token cannot be used.
Result<std::optional<std::string>> claim_with_sync_token(const Db& db, const DeviceClaim& claim);
// A device revoking itself; its group stays.
Result<bool> revoke_device(const Db& db, std::string_view id, std::int64_t now);
// The owner revoking a device: also the groups it is the parent of, not the
// devices that joined them.
Result<bool> revoke_device_sync_tokens(const Db& db, std::string_view id, std::int64_t now);
// Renames a group row, revoked or not; an absent name clears it.
Result<bool> rename_sync_token(const Db& db, std::string_view group_id, const std::optional<std::string>& name);
// Revokes a group with its parent and joined devices, or, for the id of a
// device without a group, that device. The number of devices revoked.
Result<std::int64_t> revoke_group_tx(const Db& db, std::string_view group_id, std::int64_t now);
// Revokes every group (among the 500 most active devices) last active
// before the cut-off. The number of devices revoked.
Result<std::int64_t> prune_devices_tx(const Db& db, std::int64_t cutoff, std::int64_t now);
// The owner's list: active devices (at most 500) and their groups.
Result<LocalDevices> load_local_devices(const Db& db, const IpTextLanTest& lan_test);

}  // namespace corvanta
