#pragma once
// The device-code login rows (v1_device_codes): a pending code is approved
// or denied by the owner, and the app collects the tokens issued on approval
// exactly once. Device codes are stored and looked up only as their
// credential_hash; the issued tokens stay in process memory. Times are
// milliseconds since the Unix epoch, passed in as now.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/db.hpp"
#include "db/device_text.hpp"

namespace corvanta {

struct NewDeviceCode {
  std::string device_code;  // as the app holds it; stored hashed
  std::string user_code;
  std::string label;
  std::optional<std::string> device_key_hash;
  std::optional<std::string> kind;
  std::optional<std::string> platform;
  std::optional<std::string> client_ip;
  std::int64_t expires_at = 0;
  std::int64_t now = 0;
};

struct CodeApproval {
  std::string user_code;
  std::string device_id;
  std::string device_token_hash;
  std::string device_token;
  std::string sync_id;
  std::string sync_token_hash;
  std::string sync_token;
  std::optional<std::string> group_name;
  std::int64_t now = 0;
};

struct DeviceCodeState {
  std::string status;  // "pending", "approved" or "denied"
  std::optional<std::string> issued_token;
  std::optional<std::string> issued_sync_token;
  std::int64_t expires_at = 0;
};

struct IssuedTokens {
  std::string device_token;
  std::optional<std::string> sync_token;
  bool operator==(const IssuedTokens&) const = default;
};

struct PendingCodeRow {
  std::string user_code;
  std::string label;
  std::optional<std::string> kind;
  std::optional<std::string> platform;
  std::optional<std::string> client_ip;
  std::optional<std::string> device_key_tag;
  std::int64_t expires_at = 0;
  std::int64_t created_at = 0;
  std::optional<bool> client_is_lan;
};

inline constexpr std::int64_t kDeviceCodesKept = 64;
inline constexpr std::int64_t kPendingCodesListed = 32;

// Purges expired codes and the other pending codes of the same device key,
// inserts the pending row and keeps the 64 newest rows. An existing user
// code or device code fails with SQLite's constraint message.
Status<> insert_device_code(const Db& db, const NewDeviceCode& code);
// true when a pending, unexpired row with that user code was denied.
Result<bool> deny_code_row(const Db& db, std::string_view user_code, std::int64_t now);
// In one transaction: the device, its group, the row marked approved; then
// the tokens wait in memory. false when no pending, unexpired row matched.
Result<bool> approve_code_tx(const Db& db, const CodeApproval& approval);
// The row of the code, whatever its status and expiry, with the tokens
// waiting for it.
Result<std::optional<DeviceCodeState>> device_code_status(const Db& db, std::string_view device_code);
// Hands the tokens of an approved code over once and deletes the code's row
// in any state; absent when there is nothing to hand over.
Result<std::optional<IssuedTokens>> take_issued_tokens(const Db& db, std::string_view device_code);
Status<> prune_expired_device_codes(const Db& db, std::int64_t now);
// Pending, unexpired rows, newest first, at most 32.
Result<std::vector<PendingCodeRow>> list_pending_codes(const Db& db, std::int64_t now,
                                                       const IpTextLanTest& lan_test);

}  // namespace corvanta
