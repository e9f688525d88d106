/*
 * Serves the owner's side of device pairing: listing devices and codes, approving or denying a
 * code, and renaming, revoking or pruning what was paired. Routes with a body go through
 * owner_body, which parses the JSON and then demands the owner mark; the listing checks the mark
 * directly. The handlers then check their fields, prepare ids, tokens and times, and hand one
 * closure to run_blocking for the database work. A failed database call becomes an internal error,
 * while a code, device or group that was named but not found becomes a 404.
 */
#include "v1/local_devices.hpp"

#include "auth/access_layer.hpp"
#include "db/blocking.hpp"
#include "db/device_codes.hpp"
#include "db/devices.hpp"
#include "lib/clock.hpp"
#include "lib/white_space.hpp"
#include "v1/device_codes.hpp"
#include "v1/device_input.hpp"
#include "v1/device_text.hpp"
#include "v1/v1_json.hpp"

namespace corvanta::v1 {

namespace {

using boost::asio::awaitable;
using nlohmann::ordered_json;

// Shared by approve and deny; deny accepts groupName but makes no use of it.
const std::vector<BodyField> kCodeActionBody{{"userCode"}, {"code"}, {"groupName"}};
const std::vector<BodyField> kRevokeBody{{"id"}};
const std::vector<BodyField> kRenameBody{{"groupId"}, {"name"}};
const std::vector<BodyField> kGroupRevokeBody{{"groupId"}};
const std::vector<BodyField> kPruneBody{{"olderThanDays", FieldKind::count}};

constexpr std::int64_t kDayMs = 86400000;

// A missing mark counts the same as a false one, so a request is refused unless the mark was set
// to true before it got here.
bool owner_surface(const mux::Request& req) {
  const auto* v = req.ext.get<auth::OwnerSurfaceVerified>();
  return v && v->value;
}

mux::Response forbidden() { return v1_error(403, "forbidden"); }

// Absent values are written as null rather than left out, so the set of keys stays the same. For
// isLan this keeps false (not local) apart from null (not known).
template <class T>
ordered_json or_null(const std::optional<T>& v) {
  return v ? ordered_json(*v) : ordered_json(nullptr);
}

ordered_json pending_json(const PendingCodeRow& p) {
  ordered_json j;
  j["userCode"] = p.user_code;
  j["formattedCode"] = format_user_code(p.user_code);
  j["label"] = p.label;
  j["kind"] = or_null(p.kind);
  j["platform"] = or_null(p.platform);
  j["lastIp"] = or_null(p.client_ip);
  j["isLan"] = or_null(p.client_is_lan);
  j["deviceKeyTag"] = or_null(p.device_key_tag);
  j["expiresAt"] = p.expires_at;
  j["createdAt"] = p.created_at;
  return j;
}

ordered_json device_json(const V1DeviceSummaryDto& d) {
  ordered_json j;
  j["id"] = d.id;
  j["label"] = d.label;
  j["kind"] = or_null(d.kind);
  j["platform"] = or_null(d.platform);
  j["createdAt"] = d.createdAt;
  j["lastSeenAt"] = or_null(d.lastSeenAt);
  j["lastIp"] = or_null(d.lastIp);
  j["isLan"] = or_null(d.isLan);
  j["groupId"] = d.groupId;
  j["via"] = d.via;
  j["deviceKeyTag"] = or_null(d.deviceKeyTag);
  return j;
}

ordered_json group_json(const V1DeviceGroupDto& g) {
  ordered_json j;
  j["id"] = g.id;
  j["name"] = or_null(g.name);
  j["parentDeviceId"] = or_null(g.parentDeviceId);
  j["syncActive"] = g.syncActive;
  j["canRename"] = g.canRename;
  j["createdAt"] = g.createdAt;
  j["lastSeenAt"] = g.lastSeenAt;
  return j;
}

// The code of an approve or deny body: a present userCode wins, even empty.
std::string action_code(const BodyFields& body) {
  if (body.has("userCode")) return normalize_user_code(body.text("userCode").value_or(std::string()));
  return normalize_user_code(body.text("code").value_or(std::string()));
}

// Absent and blank text both come out empty, which lets the handlers use one test for a missing
// id.
std::string trimmed(const std::optional<std::string>& text) {
  return std::string(trim_white_space(text.value_or(std::string())));
}

mux::Response revoke_count(std::int64_t revoked) {
  ordered_json j;
  j["ok"] = true;
  j["revoked"] = revoked;
  return v1_json(200, j);
}

// Body first, then the owner mark.
awaitable<Result<BodyFields, mux::Response>> owner_body(mux::Request& req, const std::vector<BodyField>& fields,
                                                       bool empty_allowed = false) {
  auto body = co_await read_json_body(req, BodyMedia::plain_json, fields, empty_allowed);
  if (!body) co_return body;
  if (!owner_surface(req)) co_return err(forbidden());
  co_return body;
}

}  // namespace

std::uint64_t prune_days(const std::optional<std::uint64_t>& older_than_days) {
  std::uint64_t days = older_than_days.value_or(kInactiveDays);
  // 0 becomes 1, so the cutoff in prune_inactive_devices lies at least one day back instead of at
  // the present moment.
  if (days == 0) return 1;
  return days > 365 ? 365 : days;
}

awaitable<mux::Response> list_local_devices(SharedAppState app, mux::Request req) {
  if (!owner_surface(req)) co_return forbidden();
  // One clock reading serves both the pending-code query and serverNow, so the client sees the
  // time the list was made with.
  const std::int64_t now = now_ms_saturating();
  struct Listing {
    std::vector<PendingCodeRow> pending;
    LocalDevices devices;
  };
  // Both reads share one closure, and a failure of either drops the whole listing instead of
  // showing half of it. ip_text_is_lan is handed to both as the rule for judging address text.
  auto op = [now](Db& db) -> Result<Listing> {
    auto pending = list_pending_codes(db, now, ip_text_is_lan);
    if (!pending) return err(std::move(pending).error());
    auto devices = load_local_devices(db, ip_text_is_lan);
    if (!devices) return err(std::move(devices).error());
    return Listing{std::move(*pending), std::move(*devices)};
  };
  auto listing = co_await run_blocking(app->db, std::move(op));
  if (!listing) co_return v1_internal_error();
  ordered_json answer;
  answer["serverNow"] = now;
  answer["inactiveDays"] = kInactiveDays;
  answer["pending"] = ordered_json::array();
  for (const auto& p : listing->pending) answer["pending"].push_back(pending_json(p));
  answer["devices"] = ordered_json::array();
  for (const auto& d : listing->devices.devices) answer["devices"].push_back(device_json(d));
  answer["groups"] = ordered_json::array();
  for (const auto& g : listing->devices.groups) answer["groups"].push_back(group_json(g));
  co_return v1_json(200, answer);
}

awaitable<mux::Response> approve_device_code(SharedAppState app, mux::Request req) {
  auto body = co_await owner_body(req, kCodeActionBody);
  if (!body) co_return std::move(body).error();
  std::string code = action_code(*body);
  if (code.empty()) co_return v1_error_body(400, v1_bad_request("code"));
  auto device_id = new_short_id();
  auto device_token = new_secret_token();
  auto group_id = new_short_id();
  auto sync_token = new_secret_token();
  // All four random values are checked before the database is touched, so a failure to make one
  // leaves the code as it was.
  if (!device_id || !device_token || !group_id || !sync_token) co_return v1_internal_error();
  // Filled by position: the entries must follow the member order of CodeApproval, and several are
  // plain strings, so a swap could compile unnoticed. Each token goes in twice, as its hash and as
  // itself. A groupName that cleans to nothing is passed on as none, not refused.
  CodeApproval approval{code,
                        "dev-" + *device_id,
                        hash_token(*device_token),
                        *device_token,
                        "sync-" + *group_id,
                        hash_token(*sync_token),
                        *sync_token,
                        clean_group_name(body->text("groupName")),
                        now_ms_saturating()};
  auto op = [approval = std::move(approval)](Db& db) { return approve_code_tx(db, approval); };
  auto approved = co_await run_blocking(app->db, std::move(op));
  // Two layers: the outer test is whether the database work succeeded, the inner one whether there
  // was a matching code.
  if (!approved) co_return v1_internal_error();
  if (!*approved) co_return v1_error(404, "code_not_found");
  co_return v1_ok();
}

awaitable<mux::Response> deny_device_code(SharedAppState app, mux::Request req) {
  auto body = co_await owner_body(req, kCodeActionBody);
  if (!body) co_return std::move(body).error();
  std::string code = action_code(*body);
  if (code.empty()) co_return v1_error_body(400, v1_bad_request("code"));
  // The time is read while the closure is built, so a wait before the database work runs does not
  // shift it.
  auto op = [code, now = now_ms_saturating()](Db& db) { return deny_code_row(db, code, now); };
  auto denied = co_await run_blocking(app->db, std::move(op));
  if (!denied) co_return v1_internal_error();
  if (!*denied) co_return v1_error(404, "code_not_found");
  co_return v1_ok();
}

awaitable<mux::Response> revoke_local_device(SharedAppState app, mux::Request req) {
  auto body = co_await owner_body(req, kRevokeBody);
  if (!body) co_return std::move(body).error();
  std::string id = trimmed(body->text("id"));
  // Refused here so that a 400 can name the field; an id that is present but unknown gets the 404
  // below.
  if (id.empty()) co_return v1_error_body(400, v1_bad_request("id"));
  auto op = [id, now = now_ms_saturating()](Db& db) { return revoke_device_sync_tokens(db, id, now); };
  auto revoked = co_await run_blocking(app->db, std::move(op));
  if (!revoked) co_return v1_internal_error();
  if (!*revoked) co_return v1_error(404, "device_not_found");
  co_return v1_ok();
}

awaitable<mux::Response> rename_device_group(SharedAppState app, mux::Request req) {
  auto body = co_await owner_body(req, kRenameBody);
  if (!body) co_return std::move(body).error();
  std::string id = trimmed(body->text("groupId"));
  if (id.empty()) co_return v1_error_body(400, v1_bad_request("groupId"));
  // A missing or blank name reaches rename_sync_token as none and is not an error, unlike a
  // missing groupId.
  auto op = [id, name = clean_group_name(body->text("name"))](Db& db) { return rename_sync_token(db, id, name); };
  auto renamed = co_await run_blocking(app->db, std::move(op));
  if (!renamed) co_return v1_internal_error();
  if (!*renamed) co_return v1_error(404, "group_not_found");
  co_return v1_ok();
}

awaitable<mux::Response> revoke_device_group(SharedAppState app, mux::Request req) {
  auto body = co_await owner_body(req, kGroupRevokeBody);
  if (!body) co_return std::move(body).error();
  std::string id = trimmed(body->text("groupId"));
  if (id.empty()) co_return v1_error_body(400, v1_bad_request("groupId"));
  auto op = [id, now = now_ms_saturating()](Db& db) { return revoke_group_tx(db, id, now); };
  auto count = co_await run_blocking(app->db, std::move(op));
  if (!count) co_return v1_internal_error();
  // One group was asked for, so a count of 0 is reported as not found; pruning answers 200 with
  // the same count.
  if (*count == 0) co_return v1_error(404, "group_not_found");
  co_return revoke_count(*count);
}

awaitable<mux::Response> prune_inactive_devices(SharedAppState app, mux::Request req) {
  // The body may be left empty, but a JSON Content-Type is required all the
  // same: a cross-site form cannot send one.
  auto body = co_await owner_body(req, kPruneBody, true);
  if (!body) co_return std::move(body).error();
  const std::optional<std::uint64_t> days = body->count("olderThanDays");
  const std::int64_t now = now_ms_saturating();
  // With 30 days the cutoff is now minus 2592000000 ms. prune_days holds the factor to 1 to 365,
  // so the cast loses nothing and the product peaks at 31536000000, far inside 64 bits.
  const std::int64_t cutoff = now - static_cast<std::int64_t>(prune_days(days)) * kDayMs;
  auto op = [cutoff, now](Db& db) { return prune_devices_tx(db, cutoff, now); };
  auto count = co_await run_blocking(app->db, std::move(op));
  if (!count) co_return v1_internal_error();
  co_return revoke_count(*count);
}

}  // namespace corvanta::v1
