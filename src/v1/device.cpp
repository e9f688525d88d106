/*
 * Pairs client apps with the server and answers a paired device's own requests.
 * start_device_code() stores a code and registers its hash with the poll pacing;
 * poll_device_token() checks that pacing, reads the stored status and hands over the tokens once
 * the code is approved. claim_device() needs no code and trades a sync token for a device token in
 * one step. The remaining routes begin with authenticate_device(). Database work goes through
 * run_blocking(), as operations that own copies of their input.
 */
#include "v1/device.hpp"

#include <limits>

#include "db/blocking.hpp"
#include "db/device_codes.hpp"
#include "db/devices.hpp"
#include "lib/clock.hpp"
#include "lib/white_space.hpp"
#include "v1/device_auth.hpp"
#include "v1/device_codes.hpp"
#include "v1/device_input.hpp"
#include "v1/request_info.hpp"
#include "v1/v1_json.hpp"

namespace corvanta::v1 {

namespace {

using boost::asio::awaitable;
using nlohmann::ordered_json;

// Shared by start_device_code() and claim_device(), since both describe the new device with the
// same members.
const std::vector<BodyField> kCodeBody{{"label"}, {"kind"}, {"platform"}, {"device_key"}};
const std::vector<BodyField> kTokenBody{{"device_code"}};

// What the client says about itself, after cleaning, plus its address. The label has a fallback
// and is therefore not optional; the other values may be absent without failing the request.
struct CleanDevice {
  std::string label;
  std::optional<std::string> device_key_hash, kind, platform, client_ip;
};

CleanDevice clean_device(const BodyFields& body, const mux::Request& req, const AppState& app) {
  return CleanDevice{clean_device_label(body.text("label")), hash_device_key(body.text("device_key")),
                     parse_device_kind(body.text("kind")), clean_device_platform(body.text("platform")),
                     client_ip_text(req, proxy_trust(app.config))};
}

// The 429 of a client past its pairing budget, with when its window ends;
// none while the budget allows the request.
std::optional<mux::Response> rate_refusal(const AppState& app, const mux::Request& req, std::int64_t now) {
  const auto wait = device_rate_refusal(*app.device_limiter, client_rate_key(req, proxy_trust(app.config)), now);
  if (!wait) return std::nullopt;
  mux::Response r = v1_error(429, "too_many_requests");
  r.headers.set("Retry-After", std::to_string(*wait));
  return r;
}

// Guards the upper end only, so b must not be negative: max - b would itself overflow. With b =
// 300000, a clock already at the maximum gives the maximum, not an expiry wrapped into the past.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  return a > std::numeric_limits<std::int64_t>::max() - b ? std::numeric_limits<std::int64_t>::max() : a + b;
}

// An unfinished poll is an error answer in the device-code grant, hence 400 even while all is
// well; the interval tells the client how many seconds to leave between polls.
mux::Response interval_answer(std::string_view code, std::uint64_t interval) {
  ordered_json body;
  body["error"] = code;
  body["interval"] = interval;
  return v1_json(400, body);
}

mux::Response token_answer(const std::string& token, const std::optional<std::string>& sync) {
  ordered_json body;
  body["token"] = token;
  // An empty sync token is left out like an absent one, so a client that finds the member has a
  // value to use.
  if (sync && !sync->empty()) body["sync_token"] = *sync;
  return v1_json(200, body);
}

}  // namespace

awaitable<mux::Response> start_device_code(SharedAppState app, mux::Request req) {
  // The budget is spent before a byte of the body is read.
  if (auto refused = rate_refusal(*app, req, now_ms_saturating())) co_return std::move(*refused);
  auto body = co_await read_json_body(req, BodyMedia::any_json, kCodeBody);
  if (!body) co_return std::move(body).error();
  // Read again after the body, which may arrive slowly, so that the code's life is counted from
  // its issue and not from the start of the request.
  const std::int64_t now = now_ms_saturating();
  CleanDevice device = clean_device(*body, req, *app);
  auto device_code = new_device_code();
  std::string user_code = generate_user_code();
  // The two generators report a failed random source differently: new_device_code() by returning
  // nothing, generate_user_code() by a short string. Both must be checked before anything is
  // stored.
  if (!device_code || user_code.size() != kUserCodeLength) co_return v1_internal_error();
  const std::string display = format_user_code(user_code);
  const std::int64_t expires_at = saturating_add(now, kDeviceCodeLifeMs);

  // The row keeps the user code without the dash; the form with the dash appears in the answer.
  NewDeviceCode row{*device_code,         user_code,       device.label,    device.device_key_hash,
                    device.kind,          device.platform, device.client_ip, expires_at,
                    now};
  auto insert = [row = std::move(row)](Db& db) { return insert_device_code(db, row); };
  if (auto st = co_await run_blocking(app->db, std::move(insert)); !st) co_return v1_internal_error();
  // Registered only after the row is stored, so a failed insert leaves no pacing entry. The key is
  // the hash, which poll_device_token() computes from the code it receives.
  app->poll_pacing->issue(hash_token(*device_code), expires_at, now);

  const std::string origin = external_origin(req, app->listen_port);
  ordered_json answer;
  answer["device_code"] = *device_code;
  answer["user_code"] = display;
  answer["verification_uri"] = origin + "/";
  // For the display code ABCD-EFGH the dash is encoded too, and the link ends in
  // "/?code=ABCD%2DEFGH".
  answer["verification_uri_complete"] = origin + "/?code=" + percent_encode_strict(display);
  answer["expires_in"] = kDeviceCodeLifeMs / 1000;
  answer["interval"] = kPollIntervalSecs;
  co_return v1_json(200, answer);
}

awaitable<mux::Response> poll_device_token(SharedAppState app, mux::Request req) {
  // Only the body tells whether the code is one this server issued (paced
  // per code) or not (spends the client's budget), so it is read first.
  auto body = co_await read_json_body(req, BodyMedia::any_json, kTokenBody);
  if (!body) co_return std::move(body).error();
  const std::int64_t now = now_ms_saturating();
  // A missing member becomes an empty code, as does one of white space alone, so both take the
  // same path below.
  std::string code(trim_white_space(body->text("device_code").value_or(std::string())));
  const std::string code_hash = code.empty() ? std::string() : hash_token(code);

  // A code this server issued is paced on its own; anything else spends the
  // client's budget, so guessing codes stays as limited as asking for them.
  PollPacing::Outcome pace;
  if (!code.empty()) pace = app->poll_pacing->poll(code_hash, now);
  // Answered before the database is asked, so polls that come too fast cost no query.
  if (pace.verdict == PollPacing::Verdict::slow_down) co_return interval_answer("slow_down", pace.interval_secs);
  // Unknown to the pacing does not yet mean refused: within the budget a non-empty code goes on to
  // the database, which decides whether it exists.
  if (pace.verdict == PollPacing::Verdict::unknown)
    if (auto refused = rate_refusal(*app, req, now)) co_return std::move(*refused);
  if (code.empty()) co_return v1_error(400, "expired_token");

  auto status_op = [code](Db& db) { return device_code_status(db, code); };
  auto state = co_await run_blocking(app->db, std::move(status_op));
  // Two layers of failure: the outer one is a database fault and gives 500, the inner one means
  // that no such code is stored and is answered like an expired code.
  if (!state) co_return v1_internal_error();
  if (!*state) co_return v1_error(400, "expired_token");
  // The exact moment of expiry already counts as expired. This comes before the status checks, so
  // even an approved code yields no token once its time is up.
  if (now >= (*state)->expires_at) {
    app->poll_pacing->forget(code_hash);
    // Housekeeping only: the answer is the same whether or not the prune succeeds, so its result
    // is dropped.
    auto prune = [now](Db& db) { return prune_expired_device_codes(db, now); };
    (void)co_await run_blocking(app->db, std::move(prune));
    co_return v1_error(400, "expired_token");
  }
  if ((*state)->status == "denied") co_return v1_error(400, "access_denied");
  if ((*state)->status == "approved") {
    app->poll_pacing->forget(code_hash);
    auto take = [code](Db& db) { return take_issued_tokens(db, code); };
    auto tokens = co_await run_blocking(app->db, std::move(take));
    if (tokens && *tokens) co_return token_answer((*tokens)->device_token, (*tokens)->sync_token);
    // Another poll may have collected them a moment ago.
    const auto& issued = (*state)->issued_token;
    // The state was read before the take, so it can still hold tokens that another poll collected
    // in between. A take that failed ends up here as well.
    if (issued && !issued->empty()) co_return token_answer(*issued, (*state)->issued_sync_token);
    co_return v1_error(400, "expired_token");
  }
  // Any status other than "denied" or "approved" is reported as pending.
  co_return interval_answer("authorization_pending", pace.interval_secs);
}

awaitable<mux::Response> claim_device(SharedAppState app, mux::Request req) {
  // Spent before the sync token is looked at, so requests with a wrong token use up the budget as
  // well.
  if (auto refused = rate_refusal(*app, req, now_ms_saturating())) co_return std::move(*refused);
  auto body = co_await read_json_body(req, BodyMedia::any_json, kCodeBody);
  if (!body) co_return std::move(body).error();
  const std::int64_t now = now_ms_saturating();
  auto sync_token = bearer_token(req.headers);
  if (!sync_token) co_return v1_error(401, "unauthorized");
  CleanDevice device = clean_device(*body, req, *app);
  auto short_id = new_short_id();
  auto token = new_secret_token();
  if (!short_id || !token) co_return v1_internal_error();
  // The claim carries both tokens as hashes; the new device token leaves in plain form in the
  // answer below.
  DeviceClaim claim{hash_token(*sync_token), "dev-" + *short_id, hash_token(*token), device.label,
                    device.device_key_hash,   device.kind,         device.platform,    device.client_ip,
                    now};
  auto op = [claim = std::move(claim)](Db& db) { return claim_with_sync_token(db, claim); };
  auto id = co_await run_blocking(app->db, std::move(op));
  if (!id) co_return v1_internal_error();
  // The query worked but the claim was turned down, which the client sees as the same 401 as a
  // missing token.
  if (!*id) co_return v1_error(401, "unauthorized");
  co_return v1_json(200, ordered_json{{"token", *token}});
}

awaitable<mux::Response> v1_me(SharedAppState app, mux::Request req) {
  auto device = co_await authenticate_device(*app, req);
  if (!device) co_return std::move(device).error();
  ordered_json user;
  user["id"] = device->id;
  user["label"] = device->label;
  ordered_json answer;
  answer["user"] = std::move(user);
  // These states can be constants because authenticate_device() has already refused unknown and
  // revoked devices.
  answer["subscription"] = ordered_json{{"status", "active"}};
  answer["token"] = "active";
  co_return v1_json(200, answer);
}

// A second revoke with the same token does not get 204 again: authenticate_device() then answers
// 401 "device_revoked".
awaitable<mux::Response> revoke_own_device(SharedAppState app, mux::Request req) {
  auto device = co_await authenticate_device(*app, req);
  if (!device) co_return std::move(device).error();
  auto op = [id = device->id, now = now_ms_saturating()](Db& db) { return revoke_device(db, id, now); };
  // A revoke that did not reach the database must not look done.
  if (auto st = co_await run_blocking(app->db, std::move(op)); !st) co_return v1_internal_error();
  mux::Response r;
  r.status = 204;
  co_return r;
}

}  // namespace corvanta::v1
