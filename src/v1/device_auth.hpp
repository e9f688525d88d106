#pragma once
// The device-token check in front of every route that serves a paired app:
// the bearer token to its device, unknown and revoked devices refused, and
// the device's last-seen time and address kept fresh for the owner's list.
#include <utility>  // before Asio (g++ 12)

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "app_state/app_state.hpp"
#include "lib/result.hpp"
#include "mux/http_message.hpp"

namespace corvanta::v1 {

// The device behind a valid token, as stored before this request.
struct AuthedDevice {
  std::string id;
  std::string label;
  std::optional<std::int64_t> revoked_at;  // always absent once handed on
  std::optional<std::int64_t> last_seen_at;
  std::optional<std::string> last_ip;
};

// A device is touched at most every 120 s while its address stays.
inline constexpr std::int64_t kTouchIntervalMs = 120000;

// The device, or the finished answer: 401 "unauthorized" (no bearer token,
// unknown token), 401 "device_revoked", 500 "internal_error".
boost::asio::awaitable<Result<AuthedDevice, mux::Response>> authenticate_device(const AppState& app,
                                                                                const mux::Request& req);

// Whether the check writes the device's activity: never seen, seen 120 s or
// more ago, or seen from another address than `ip` (when known).
bool needs_touch(const std::optional<std::int64_t>& last_seen_at, const std::optional<std::string>& last_ip,
                 std::int64_t now, const std::optional<std::string>& ip);

}  // namespace corvanta::v1
