#pragma once
// The access layer's decision for one request, in a fixed order: path check,
// owner-surface origin and Host checks, preflight, repeated query keys, the
// client device API, then credentials (with a password) or the local-network
// rule (without one).
#include <utility>  // before Asio (g++ 12)

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "auth/access_policy.hpp"
#include "auth/login_throttle.hpp"
#include "auth/request_head.hpp"
#include "mux/http_message.hpp"
#include "net_guard/address.hpp"

namespace corvanta::auth {

// Set on every request the access layer lets through: whether the handler may
// act as the owner.
struct OwnerSurfaceVerified {
  bool value = false;
};

// Set beside it: whether the request carried credentials the layer
// accepted (the owner's Basic credentials or the viewer token). A shared
// bound serves such a request first.
struct RequestCredentials {
  bool value = false;
};

struct AccessDecision {
  std::optional<mux::Response> respond;  // set: answer with this at once
  bool cors = false;                     // CORS headers on the route's response
  bool owner_verified = false;
  bool credentials = false;
};

// Whether a canonical info-hash names a torrent the server holds or stored.
using KnownTorrentTest = std::function<boost::asio::awaitable<bool>(std::string hash)>;

struct AccessTools {
  KnownTorrentTest known_torrent;
  CredentialCache* credentials = nullptr;  // required with a stored password
  // Where password key derivations run; inline when unset.
  std::optional<boost::asio::any_io_executor> password_pool;
  // Failed Basic logins per peer; none: unthrottled.
  LoginThrottle* logins = nullptr;
};

boost::asio::awaitable<AccessDecision> authorize_request(const mux::Request& req,
                                                         const AccessPolicy& policy,
                                                         const AccessTools& tools);

// The parts of the request head the header checks read; views into `req`.
RequestHead request_head_of(const mux::Request& req);

// Path of the request target (origin or absolute form), without the query.
std::string_view target_path(std::string_view target);

// Every "%" followed by two hex digits and the decoded bytes valid UTF-8.
std::optional<std::string> decode_request_path(std::string_view raw_path);

bool is_owner_surface(std::string_view decoded_path, std::string_view method,
                      const RequestHead& head);

// {"error": message} with the JSON content type; CORS headers when asked.
mux::Response json_error(unsigned status, std::string_view message, bool cors);
// 401 "Authentication required", with WWW-Authenticate only without Origin.
mux::Response auth_required(const RequestHead& head, bool cors);

// Trimmed, cut at the first "%", an IPv4 or IPv6 address in canonical form.
std::optional<net_guard::address> parse_forwarded_ip(std::string_view text);

// The target with the values of token and sig parameters (credentials and
// link signatures) blanked, for log lines.
std::string loggable_target(std::string_view target);

}  // namespace corvanta::auth
