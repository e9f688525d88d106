/*
 * Serves the /gst/{hash}/{resource} route. The query string is read leniently, with unusable
 * numbers falling back to defaults, while a bad hash or method is refused. The handler then either
 * answers "probe" with media details as JSON, optionally starting a prewarm first, or hands the
 * resource name to the HLS code.
 */
#include "decoder/gst_route.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "app_state/prewarm.hpp"
#include "async/cancel.hpp"
#include "auth/infohash.hpp"
#include "decoder/hls/hls_responses.hpp"
#include "decoder/hls/serve_hls.hpp"
#include "decoder/probe/probe_json.hpp"
#include "decoder/probe/probe_media.hpp"
#include "http_torrents/link_resolve.hpp"
#include "lib/percent.hpp"
#include "lib/white_space.hpp"

namespace corvanta::decoder {

namespace {
namespace asio = boost::asio;
}  // namespace

// Takes decimal and exponent forms and drops the fraction: "2.9" gives 2 and "1e3" gives 1000.
// Negative numbers, trailing characters and values too large for a double give nothing.
std::optional<std::int64_t> gst_number(std::string_view text) {
  text = trim_white_space(text);
  if (text.empty() || text == "undefined") return std::nullopt;
  // std::from_chars does not accept a leading plus, so one is removed. With a second sign after it
  // the plus stays and the parse fails, so "+-0" is not read as "-0".
  if (text.size() > 1 && text[0] == '+' && text[1] != '-' && text[1] != '+') text.remove_prefix(1);
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // from_chars also reads "inf" and "nan"; the finite test turns both away.
  if (!(value == 0 || (std::isfinite(value) && value > 0))) return std::nullopt;
  const double t = std::trunc(value);
  // The limit is 2 to the power 63, one past the largest int64. Casting a double that large would
  // be undefined, so "1e19" gives the int64 maximum instead.
  if (t >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(t);
}

// Drops characters outside letters, digits, "-" and "_" rather than refusing the text, and stops
// at 32 kept ones: "a b/c" becomes "abc".
std::optional<std::string> gst_sid(std::string_view text) {
  std::string kept;
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) continue;
    kept.push_back(c);
    if (kept.size() == 32) break;
  }
  if (kept.empty()) return std::nullopt;
  return kept;
}

// The first use of a key wins even when its value is unusable, because the flag is set before the
// value is parsed: "index=x&index=3" gives index 1.
GstQuery parse_gst_query(std::string_view query) {
  GstQuery q;
  bool seen_index = false, seen_audio = false, seen_start = false, seen_prewarm = false, seen_sid = false;
  for (const auto& [key, value] : form_pairs(query)) {
    if (key == "index" && !seen_index) {
      seen_index = true;
      const std::int64_t n = gst_number(value).value_or(1);
      // The range test comes before the cast, which would otherwise wrap: 4294967297 would turn
      // into 1 and 4294967298 into 2. Anything below 2 or above the uint32 maximum becomes 1.
      q.index = n < 2 || n > 4294967295LL ? 1 : static_cast<std::uint32_t>(n);
    } else if (key == "audio" && !seen_audio) {
      seen_audio = true;
      const std::int64_t n = gst_number(value).value_or(0);
      q.audio = n > 4294967295LL ? 0 : static_cast<std::uint32_t>(n);
    } else if (key == "start" && !seen_start) {
      seen_start = true;
      q.start = gst_number(value).value_or(0);
    } else if (key == "prewarm" && !seen_prewarm) {
      seen_prewarm = true;
      q.prewarm = gst_number(value).value_or(0);
    } else if (key == "sid" && !seen_sid) {
      seen_sid = true;
      q.sid = gst_sid(value);
    }
  }
  return q;
}

asio::awaitable<mux::Response> gst_handler(SharedAppState state, mux::Request request) {
  if (request.method != "GET" && request.method != "HEAD")
    co_return error_response(api_error(405, "Method not allowed"));
  const auto* params = request.ext.get<router::PathParams>();
  const std::string* hash_text = params ? params->get("hash") : nullptr;
  const std::string* resource = params ? params->get("resource") : nullptr;
  auto hash = hash_text ? auth::canonical_infohash(*hash_text) : std::nullopt;
  if (!hash) co_return error_response(api_not_found("Invalid torrent hash"));
  const GstQuery q = parse_gst_query(request.query());
  const std::string name = resource ? *resource : std::string();

  if (name == "probe") {
    if (q.prewarm > 0) {
      // The link is resolved only when a prewarm is asked for, and a failure here ends the request
      // before any probe.
      auto resolved = co_await http_torrents::resolve_stream_link(state->ops, *hash);
      if (!resolved) co_return error_response(resolved.error());
      if (state->ops && state->ops->prewarm)
        state->ops->prewarm->start(state->engine, *hash, q.index, kPrewarmWindowHls);
    }
    // A client that goes away leaves its place in the turn at the runs.
    async::CancelSignal gone;
    request.client_gone().on_cancel([gone] { gone.cancel(); });
    ProbeAsker asker{hls_client_key(request), hls_credentials(request)};
    auto probe = co_await probe_for_request(state, *hash, q.index, std::move(asker), gone.token());
    if (!probe) co_return error_response(probe.error());
    std::string body;
    // An exception while building the JSON becomes a 500 answer here instead of leaving the
    // coroutine.
    try {
      body = probe_to_json(*probe);
    } catch (const std::exception& e) {
      co_return error_response(api_error(500, e.what()));
    }
    co_return mux::Response::text(200, std::move(body), std::string(kJsonContentType));
  }

  // Any other resource name, even an empty one, goes to the HLS code. The prewarm value has no
  // effect on this path.
  media::HlsRequest hls{*hash, q.index, q.audio, q.start, q.sid, hls_client_key(request), hls_credentials(request)};
  auto answer = co_await serve_hls_resource(state, request.method, *hash, name, std::move(hls), std::nullopt,
                                            request.gone);
  if (!answer) co_return error_response(answer.error());
  co_return std::move(*answer);
}

router::RouteTable gst_routes(SharedAppState state) {
  router::RouteTable t;
  // All methods are routed here so that the handler itself gives the 405 answer. It takes state
  // and request by value, so the coroutine owns both while it is suspended.
  t.add("/gst/{hash}/{resource}", router::Methods::any(),
        [state](mux::Request req) { return gst_handler(state, std::move(req)); });
  return t;
}

}  // namespace corvanta::decoder
