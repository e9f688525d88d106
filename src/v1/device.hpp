#pragma once
// The pairing routes of client apps (a device-code grant in the shape of
// RFC 8628) and a paired device's own routes.
//   POST /api/v1/device/code    {label?, kind?, platform?, device_key?}
//        200 {device_code, user_code, verification_uri,
//             verification_uri_complete, expires_in: 300, interval: 3}
//   POST /api/v1/device/token   {device_code}
//        200 {token, sync_token?}; 400 "expired_token", "access_denied",
//        {"error": "authorization_pending", "interval": n},
//        {"error": "slow_down", "interval": n}
//   POST /api/v1/device/claim   Bearer <sync token>, body as device/code
//        200 {token}; 401 "unauthorized"
//   GET  /api/v1/me             200 {user: {id, label},
//                                    subscription: {status: "active"}, token: "active"}
//   POST /api/v1/device/revoke  204
// The three pairing routes answer 429 "too_many_requests" past 40 requests
// per client in 10 minutes, with Retry-After the seconds until the window
// ends; polls of an issued code are paced per code instead.
#include <utility>  // before Asio (g++ 12)

#include <boost/asio/awaitable.hpp>

#include "app_state/app_state.hpp"
#include "mux/http_message.hpp"

namespace corvanta::v1 {

inline constexpr std::int64_t kDeviceCodeLifeMs = 300000;

boost::asio::awaitable<mux::Response> start_device_code(SharedAppState app, mux::Request req);
boost::asio::awaitable<mux::Response> poll_device_token(SharedAppState app, mux::Request req);
boost::asio::awaitable<mux::Response> claim_device(SharedAppState app, mux::Request req);
boost::asio::awaitable<mux::Response> v1_me(SharedAppState app, mux::Request req);
boost::asio::awaitable<mux::Response> revoke_own_device(SharedAppState app, mux::Request req);

}  // namespace corvanta::v1
