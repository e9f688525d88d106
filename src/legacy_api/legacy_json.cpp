/*
 * Gives the legacy routes their answers and their request bodies: a body is collected whole, and a
 * failure to read it becomes an ApiError that api_error_answer can turn into the reply.
 */
#include "legacy_api/legacy_json.hpp"

#include <limits>

#include "auth/access_rules.hpp"
#include "http_torrents/status_records.hpp"
#include "mux/error_reply.hpp"

namespace corvanta::legacy_api {

mux::Response api_error_answer(const ApiError& error) { return mux::error_reply(error); }

mux::Response json_answer(const nlohmann::ordered_json& body) {
  return mux::Response::text(200, http_torrents::json_text(body), "application/json");
}

mux::Response empty_answer() {
  mux::Response r;
  r.status = 200;
  return r;
}

// `req` is held by reference across the suspension, so the caller must keep it alive until the
// read completes.
boost::asio::awaitable<Result<std::string, ApiError>> read_request_body(mux::Request& req) {
  // The route's own limit is enforced by the router's body wrapper.
  auto text = co_await req.body.read_all(std::numeric_limits<std::size_t>::max());
  if (text) co_return std::move(*text);
  if (text.error().kind == mux::BodyErrorKind::TooLarge)
    co_return err(api_error(413, "Failed to buffer the request body: length limit exceeded"));
  co_return err(api_bad_request("Failed to buffer the request body: " + text.error().message));
}

bool owner_verified(const mux::Request& req) {
  const auto* v = req.ext.get<auth::OwnerSurfaceVerified>();
  // A request on which the extension was never set counts as not verified.
  return v && v->value;
}

}  // namespace corvanta::legacy_api
