/*
 * Finds the device behind a request's bearer token. authenticate_device() looks the token up by
 * its hash, refuses what is missing, unknown or revoked, and asks needs_touch() whether the new
 * time and address are worth a write.
 */
#include "v1/device_auth.hpp"

#include <limits>

#include "db/blocking.hpp"
#include "db/devices.hpp"
#include "lib/clock.hpp"
#include "v1/device_codes.hpp"
#include "v1/request_info.hpp"
#include "v1/v1_json.hpp"

namespace corvanta::v1 {

bool needs_touch(const std::optional<std::int64_t>& last_seen_at, const std::optional<std::string>& last_ip,
                 std::int64_t now, const std::optional<std::string>& ip) {
  if (!last_seen_at) return true;
  std::int64_t elapsed;
  // A negative last_seen_at can overflow only upwards, so the device counts as long unseen;
  // otherwise the overflow is downwards, and the negative span asks for no write by itself.
  if (__builtin_sub_overflow(now, *last_seen_at, &elapsed))
    elapsed = *last_seen_at < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  if (elapsed >= kTouchIntervalMs) return true;
  // An unknown address never causes a write; a known one does if none was stored.
  return ip && ip != last_ip;
}

boost::asio::awaitable<Result<AuthedDevice, mux::Response>> authenticate_device(const AppState& app,
                                                                                const mux::Request& req) {
  auto token = bearer_token(req.headers);
  if (!token) co_return err(v1_error(401, "unauthorized"));
  auto find = [hash = hash_token(*token)](Db& db) { return find_device_by_token(db, hash); };
  auto row = co_await run_blocking(app.db, std::move(find));
  if (!row) co_return err(v1_internal_error());
  if (!*row) co_return err(v1_error(401, "unauthorized"));
  if ((*row)->revoked_at) co_return err(v1_error(401, "device_revoked"));
  const std::int64_t now = now_ms_saturating();
  auto ip = client_ip_text(req, proxy_trust(app.config));
  DeviceTokenRow& device = **row;
  if (needs_touch(device.last_seen_at, device.last_ip, now, ip)) {
    // The id is copied, not moved, because the result below still needs it.
    auto touch = [id = device.id, now, ip](Db& db) { return touch_device(db, id, now, ip); };
    // A failed touch leaves the request as it was.
    (void)co_await run_blocking(app.db, std::move(touch));
  }
  co_return AuthedDevice{std::move(device.id), std::move(device.label), std::nullopt, device.last_seen_at,
                         std::move(device.last_ip)};
}

}  // namespace corvanta::v1
