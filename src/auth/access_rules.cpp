/*
 * Decides for one request whether it is answered here or passed to its route. authorize_request
 * decodes the path, sorts it into owner surface or public surface, and then applies either the
 * password rules or, without a password, the local-network rule. Its steps depend on their order,
 * since the first one that answers ends the decision. The helpers recognise paths, links and
 * content types, build the JSON error answers, and mask secrets in targets meant for the log.
 */
#include "auth/access_rules.hpp"

#include <array>

#include "auth/char_class.hpp"
#include "auth/client_address.hpp"
#include "auth/cors.hpp"
#include "auth/infohash.hpp"
#include "auth/stream_query.hpp"
#include "lib/api_error.hpp"
#include "lib/base64.hpp"
#include "lib/percent.hpp"
#include "lib/white_space.hpp"

namespace corvanta::auth {

namespace {

constexpr std::array<std::string_view, 12> kOwnerPaths{
    "/",           "/index.html",    "/ui.css",        "/ui-strings.js",
    "/ui-devices.js", "/ui-releases.js", "/ui-views.js", "/ui-server.js",
    "/ui.js",      "/api/status",    "/api/config",    "/api/sources"};
// The trailing slashes keep a path such as "/api/configure" out; the bare "/api/config" and
// "/api/sources" are in the exact list. "/api/v1/local/" lies under the client device API's
// prefix, and being listed here keeps it from the early pass that API gets.
constexpr std::array<std::string_view, 3> kOwnerPrefixes{"/api/config/", "/api/sources/",
                                                         "/api/v1/local/"};

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Empty segments are kept: "a/1/" gives three pieces and "" gives one empty piece. Callers that
// expect exactly two segments therefore refuse trailing or doubled slashes.
std::vector<std::string_view> split_segments(std::string_view rest) {
  std::vector<std::string_view> out;
  for (;;) {
    auto slash = rest.find('/');
    out.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return out;
}

bool is_hash_segment(std::string_view s) { return s.size() == 40 && all_hex_digits(s); }

bool is_hls_resource(std::string_view r) {
  if (r == "master.m3u8" || r == "stream.m3u8" || r == "init.mp4") return true;
  if (!r.starts_with("seg-") || !r.ends_with(".m4s")) return false;
  // "seg-12.m4s" has 10 characters, so 2 are taken from position 4: "12". The prefix and suffix
  // cannot overlap, so a name that gets here has at least 8 characters and the subtraction cannot
  // wrap; "seg-.m4s" gives empty digits and is refused.
  std::string_view digits = r.substr(4, r.size() - 8);
  return !digits.empty() && all_digits(digits);
}

// The hash of a credential-free stream link, when the request is one.
std::optional<std::string> stream_link_hash(std::string_view method, std::string_view path,
                                            std::string_view query) {
  if (method != "GET" && method != "HEAD") return std::nullopt;
  if (is_stream_path(path)) {
    auto q = parse_stream_query(query);
    // Only a plain play request counts. Asking for stat or a playlist, or leaving out the link,
    // makes the request need credentials.
    if (!q || !q->play || q->stat || q->m3u || !q->link) return std::nullopt;
    auto hash = parse_infohash(*q->link);
    if (!hash) return std::nullopt;
    return infohash_hex(*hash);
  }
  for (std::string_view prefix : {std::string_view("/play/"), std::string_view("/gst/")}) {
    if (!path.starts_with(prefix)) continue;
    auto segs = split_segments(path.substr(prefix.size()));
    if (segs.size() != 2 || !is_hash_segment(segs[0])) return std::nullopt;
    // After "/play/" the second segment must be a number, after "/gst/" one of the HLS file names.
    // Anything else under these prefixes is not a stream link.
    bool ok = prefix == "/play/" ? (!segs[1].empty() && all_digits(segs[1])) : is_hls_resource(segs[1]);
    if (!ok) return std::nullopt;
    return ascii_lower(segs[0]);
  }
  return std::nullopt;
}

// The media type without its parameters: "application/json; charset=utf-8" gives
// "application/json". A missing header gives an empty view, which matches no accepted type.
std::string_view content_type_essence(const mux::Request& req) {
  const std::string* ct = req.headers.get("content-type");
  if (!ct) return {};
  std::string_view v = *ct;
  return trim_white_space(v.substr(0, v.find(';')));
}

// Browsers attach remembered Basic credentials by themselves, so a foreign page could otherwise
// submit a form in the owner's name. An HTML form cannot send application/json, so that type
// passes on every path. Form encoding passes only on the four listed paths, and only when
// Sec-Fetch-Mode is absent or "cors"; a submitted form that navigates sends "navigate".
bool cross_origin_mutation_allowed(const mux::Request& req, std::string_view path) {
  std::string_view essence = content_type_essence(req);
  if (mux::iequals(essence, "application/json")) return true;
  if (!mux::iequals(essence, "application/x-www-form-urlencoded")) return false;
  if (path != "/torrents" && path != "/settings" && path != "/cache" && path != "/viewed")
    return false;
  const std::string* mode = req.headers.get("sec-fetch-mode");
  return !mode || mux::iequals(trim_white_space(*mode), "cors");
}

// 429 with the wait; the text says whose guesses it is about.
mux::Response login_refused(const LoginThrottle::Refusal& refusal, bool cors) {
  const bool failures = refusal.reason == LoginThrottle::Refusal::Reason::failures;
  auto r = json_error(429, failures ? "Too many failed logins; try again later"
                                    : "Too many logins being checked; try again",
                      cors);
  r.headers.set("Retry-After", std::to_string(refusal.retry_after.count()));
  return r;
}

// Only the first "token" counts, even when it is empty; the caller treats an empty one as no
// token.
std::optional<std::string> first_token_param(std::string_view query) {
  for (auto& [name, value] : form_pairs(query))
    if (name == "token") return value;
  return std::nullopt;
}

}  // namespace

RequestHead request_head_of(const mux::Request& req) {
  RequestHead head;
  // At version 20 the authority is a field of its own; for other versions it can only come from
  // the request target.
  if (req.version == 20) {
    if (!req.authority.empty()) head.authority = std::string_view(req.authority);
  } else {
    head.authority = target_authority(req.target);
  }
  head.host_headers = req.headers.get_all("host");
  head.origin_headers = req.headers.get_all("origin");
  return head;
}

std::string_view target_path(std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  if (!path.empty() && path.front() != '/') {
    // Absolute form: the path follows the authority.
    auto scheme_end = path.find("://");
    if (scheme_end != std::string_view::npos) {
      auto slash = path.find('/', scheme_end + 3);
      return slash == std::string_view::npos ? std::string_view("/") : path.substr(slash);
    }
  }
  return path;
}

std::optional<std::string> decode_request_path(std::string_view raw) {
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') continue;
    // Every percent sign needs two hex digits after it, so "%4" at the end or "%zz" refuses the
    // whole path before any decoding. The access rules then match the decoded form:
    // "/%61pi/config" is treated as "/api/config".
    if (i + 2 >= raw.size() || !is_hex(raw[i + 1]) || !is_hex(raw[i + 2])) return std::nullopt;
  }
  std::string decoded = percent_decode_bytes(raw, false);
  if (!is_valid_utf8(decoded)) return std::nullopt;
  return decoded;
}

bool is_owner_surface(std::string_view path, std::string_view method, const RequestHead& head) {
  bool owner = false;
  for (auto p : kOwnerPaths) owner |= path == p;
  for (auto p : kOwnerPrefixes) owner |= path.starts_with(p);
  // A read of "/" sent from another origin is not treated as owner surface, so it escapes the 403
  // for cross-origin owner requests and goes on under the public rules. Without an Origin header
  // "/" stays an owner path.
  if (owner && path == "/" && (method == "GET" || method == "HEAD" || method == "OPTIONS") &&
      !head.origin_headers.empty() && !is_same_origin(head))
    return false;
  return owner;
}

mux::Response json_error(unsigned status, std::string_view message, bool cors) {
  auto r = mux::Response::text(status, api_error_body(message), std::string(kJsonContentType));
  if (cors) add_cors_headers(r.headers);
  return r;
}

mux::Response auth_required(const RequestHead& head, bool cors) {
  auto r = json_error(401, "Authentication required", cors);
  // Browsers open their login dialog on this challenge. A request with an Origin header gets the
  // bare 401, which leaves the handling to the calling script.
  if (head.origin_headers.empty())
    r.headers.set("WWW-Authenticate", "Basic realm=\"corvanta\", charset=\"UTF-8\"");
  return r;
}

std::optional<net_guard::address> parse_forwarded_ip(std::string_view text) {
  std::string_view t = trim_white_space(text);
  // An IPv6 zone suffix, from the percent sign on, is dropped before parsing.
  t = t.substr(0, t.find('%'));
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(std::string(t), ec);
  if (ec) return std::nullopt;
  return net_guard::canonical_ip(ip);
}

std::string loggable_target(std::string_view target) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return std::string(target);
  std::string out(target.substr(0, q + 1));
  std::string_view rest = target.substr(q + 1);
  bool first = true;
  for (;;) {
    auto amp = rest.find('&');
    std::string_view piece = rest.substr(0, amp);
    if (!first) out.push_back('&');
    first = false;
    auto eq = piece.find('=');
    // The name is decoded for the comparison only, so "to%6Ben=x" is masked as well, while the
    // output keeps the original spelling. "a=1&token=x" becomes "a=1&token=***"; a piece without
    // "=" has no value to hide and is copied.
    std::string name = form_decode(piece.substr(0, eq));
    if (eq != std::string_view::npos && (name == "token" || name == "sig"))
      out.append(piece.substr(0, eq + 1)).append("***");
    else
      out.append(piece);
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return out;
}

// The arguments are references held across several awaits, so the caller must keep all three alive
// until the decision is there. A set respond means the route must not run; otherwise the flags
// tell the caller what was established.
boost::asio::awaitable<AccessDecision> authorize_request(const mux::Request& req,
                                                         const AccessPolicy& policy,
                                                         const AccessTools& tools) {
  auto respond = [](mux::Response r) {
    AccessDecision d;
    d.respond = std::move(r);
    return d;
  };
  auto pass = [](bool cors, bool owner_verified, bool credentials = false) {
    AccessDecision d;
    d.cors = cors;
    d.owner_verified = owner_verified;
    d.credentials = credentials;
    return d;
  };

  // 1. Path check.
  auto decoded = decode_request_path(target_path(req.target));
  if (!decoded) co_return respond(json_error(400, "Malformed request path", false));
  const std::string& path = *decoded;
  const std::string_view query = req.query();
  const RequestHead head = request_head_of(req);

  // 2-4. Owner surface: same origin, and without a password a Host of this server.
  const bool owner = is_owner_surface(path, req.method, head);
  const bool cors = !owner;
  // This stands before the preflight step, so a cross-origin OPTIONS to an owner surface gets 403
  // instead of a 204.
  if (owner && !is_same_origin(head))
    co_return respond(json_error(403, "Cross-origin access denied", false));
  const bool has_password = !policy.password.empty();
  // A policy without a host set is read as one that lists no names.
  static const AllowedHosts kNoHosts;
  const AllowedHosts& allowed = policy.allowed_hosts ? *policy.allowed_hosts : kNoHosts;
  if (owner && !has_password && !host_allowed(head, allowed))
    co_return respond(json_error(
        421,
        "This address can open corvanta settings only with a password. Open the server by its IP "
        "address or computer name, or set a password to use this address.",
        false));

  // 5. Preflight.
  if (req.method == "OPTIONS") {
    // Answered before the credential check because browsers send preflights without credentials.
    mux::Response r;
    r.status = 204;
    if (cors) add_cors_headers(r.headers);
    co_return respond(std::move(r));
  }

  // 6. Repeated query keys.
  if (is_stream_path(path)) {
    // On a stream path the parser reports the query's faults; on other paths only a repeated
    // "token" is refused.
    if (auto q = parse_stream_query(query); !q)
      co_return respond(json_error(400, q.error().message(), cors));
  } else if (auto dup = find_duplicate_param(query, {"token"})) {
    co_return respond(json_error(400, StreamQueryError{*dup}.message(), cors));
  }

  // 7. The client device API checks its own tokens.
  if (!owner && path.starts_with("/api/v1/")) co_return pass(true, false);

  if (has_password) {
    // 9. Credentials.
    std::optional<std::string> token;
    // Set as soon as a Basic or Bearer prefix is seen, even when the rest cannot be decoded; the
    // query token is then not tried. Another scheme leaves it false.
    bool credentials_given = false;
    const std::string* auth = req.headers.get("authorization");
    if (auth && is_header_text(*auth)) {
      std::string_view value = trim_white_space(*auth);
      if (auto basic = strip_prefix_ignore_case(value, "Basic ")) {
        credentials_given = true;
        auto text = base64_decode(trim_white_space(*basic));
        std::optional<std::size_t> colon;
        if (text && is_valid_utf8(*text)) {
          // The first colon splits, so "user:a:b" is name "user" with password "a:b".
          if (auto c = text->find(':'); c != std::string::npos) colon = c;
        }
        if (colon) {
          // The check counts against the client from its start: too many
          // wrong or still running guesses from it are refused unchecked.
          const auto* login_peer = req.ext.get<mux::PeerAddr>();
          std::optional<LoginThrottle::Attempt> attempt;
          if (login_peer && tools.logins) {
            std::optional<net_guard::address> local;
            if (const auto* l = req.ext.get<mux::LocalAddr>()) local = l->value.address();
            auto begun = tools.logins->begin(
                client_address(req, login_peer->value.address(), local, policy.proxy_trust));
            if (!begun) co_return respond(login_refused(begun.error(), cors));
            attempt.emplace(std::move(*begun));
          }
          std::string user = text->substr(0, *colon);
          std::string password = text->substr(*colon + 1);
          // A wrong name does not end the check here. The password is still tested, and either
          // mismatch gets the same 401, so the answer does not tell which one was wrong.
          bool user_ok = secret_eq(user, policy.user);
          // Stands in when the caller brings no cache; it lives for this request only, so nothing
          // verified is remembered.
          CredentialCache fallback_cache(1);
          CredentialCache& cache = tools.credentials ? *tools.credentials : fallback_cache;
          // Only a key derivation waits for a slot: a password the cache
          // holds as verified is answered at once, whatever others send.
          std::optional<bool> known = owner_password_known(policy.password, password, cache);
          // An unset result means the cache cannot tell. A known one, true or false, skips both
          // the slot and the derivation.
          if (!known && attempt) {
            auto slot = co_await attempt->take_slot();
            if (!slot) co_return respond(login_refused(slot.error(), cors));
          }
          bool password_ok = known.value_or(false);
          if (!known)
            password_ok = co_await check_owner_password(policy.password, password, cache, tools.password_pool);
          if (!(user_ok && password_ok)) {
            if (attempt) attempt->failed();
            co_return respond(auth_required(head, cors));
          }
          if (attempt) attempt->succeeded();
          // 9e. Accepted Basic credentials.
          const bool same_origin = is_same_origin(head);
          // Reads, requests without an Origin and same-origin requests pass at once. Only the
          // same-origin result is reported as owner-verified, so correct credentials from a
          // foreign page do not set that flag.
          if (req.method == "GET" || req.method == "HEAD" || head.origin_headers.empty() ||
              same_origin)
            co_return pass(cors, same_origin, true);
          if (cross_origin_mutation_allowed(req, path)) co_return pass(cors, false, true);
          co_return respond(json_error(403, "Cross-origin Basic auth mutation denied", cors));
        }
        // Undecodable Basic credentials count as none; the query is not consulted.
      } else if (auto bearer = strip_prefix_ignore_case(value, "Bearer ")) {
        credentials_given = true;
        token = std::string(trim_white_space(*bearer));
      }
    }
    // A query token is looked for only when no header credentials were given, and never on an
    // owner surface.
    if (!credentials_given && !owner) {
      if (auto t = first_token_param(query); t && !t->empty()) token = std::move(*t);
    }
    // A token, once present, settles the request: a wrong one gets 401 even on a stream link that
    // would pass without any. While the policy has no viewer token, no token is accepted.
    if (token) {
      // 9c. An owner surface never accepts a token.
      if (!owner && !policy.viewer_token.empty() && secret_eq(*token, policy.viewer_token))
        co_return pass(cors, false, true);
      co_return respond(auth_required(head, cors));
    }
    // 9d. No credentials: only stream links of library torrents.
    if (auto hash = stream_link_hash(req.method, path, query)) {
      bool known = false;
      if (tools.known_torrent) known = co_await tools.known_torrent(*hash);
      if (known) co_return pass(cors, false);
    }
    co_return respond(auth_required(head, cors));
  }

  // 10. No password: the local-network rule.
  const auto* peer = req.ext.get<mux::PeerAddr>();
  // Without a peer address there is no telling whether the client is local, so the request is
  // refused.
  if (!peer)
    co_return respond(
        json_error(403, "Peer address unavailable; access denied until a password is set", cors));
  std::optional<net_guard::address> local;
  if (const auto* l = req.ext.get<mux::LocalAddr>()) local = l->value.address();
  net_guard::address client = client_address(req, peer->value.address(), local, policy.proxy_trust);
  // The test uses the resolved client address, not the raw peer, so the proxy settings take part
  // in it. The owner flag needs both an allowed Host and the same origin; a public path can pass
  // without either and is then not owner-verified.
  if (net_guard::is_lan_peer(client, local))
    co_return pass(cors, host_allowed(head, allowed) && is_same_origin(head));
  co_return respond(json_error(
      403, "Public network access is blocked until a password is set via CORVANTA_PASS or local settings",
      cors));
}

}  // namespace corvanta::auth
