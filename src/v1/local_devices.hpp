#pragma once
// The owner's administration of paired devices under "/api/v1/local/", for
// the control panel. Every route needs the access layer's owner mark (403
// {"error": "forbidden"} without it); the POST routes read their body first
// and take only Content-Type application/json, so a cross-site form cannot
// reach them.
//   GET  /api/v1/local/devices        200 {serverNow, inactiveDays: 14,
//        pending: [{userCode, formattedCode, label, kind, platform, lastIp,
//                   isLan, deviceKeyTag, expiresAt, createdAt}],
//        devices: [{id, label, kind, platform, createdAt, lastSeenAt, lastIp,
//                   isLan, groupId, via, deviceKeyTag}],
//        groups:  [{id, name, parentDeviceId, syncActive, canRename,
//                   createdAt, lastSeenAt}]}   (absent values are null)
//   POST /api/v1/local/device/approve {userCode | code, groupName?} 200 {ok}
//   POST /api/v1/local/device/deny    {userCode | code}             200 {ok}
//        400 {"error": "bad_request", "field": "code"}, 404 "code_not_found"
//   POST /api/v1/local/device/revoke  {id}          200 {ok}; 404 "device_not_found"
//   POST /api/v1/local/group/rename   {groupId, name?} 200 {ok}; 404 "group_not_found"
//   POST /api/v1/local/group/revoke   {groupId}     200 {ok, revoked}; 404 "group_not_found"
//   POST /api/v1/local/devices/prune  {olderThanDays?} (body may be empty)
//        200 {ok, revoked}
// Database failures answer 500 "internal_error".
#include <utility>  // before Asio (g++ 12)

#include <boost/asio/awaitable.hpp>

#include "app_state/app_state.hpp"
#include "mux/http_message.hpp"

namespace corvanta::v1 {

inline constexpr std::uint64_t kInactiveDays = 14;

boost::asio::awaitable<mux::Response> list_local_devices(SharedAppState app, mux::Request req);
boost::asio::awaitable<mux::Response> approve_device_code(SharedAppState app, mux::Request req);
boost::asio::awaitable<mux::Response> deny_device_code(SharedAppState app, mux::Request req);
boost::asio::awaitable<mux::Response> revoke_local_device(SharedAppState app, mux::Request req);
boost::asio::awaitable<mux::Response> rename_device_group(SharedAppState app, mux::Request req);
boost::asio::awaitable<mux::Response> revoke_device_group(SharedAppState app, mux::Request req);
boost::asio::awaitable<mux::Response> prune_inactive_devices(SharedAppState app, mux::Request req);

// The prune age: 14 days when not given, at least 1, at most 365.
std::uint64_t prune_days(const std::optional<std::uint64_t>& older_than_days);

}  // namespace corvanta::v1
