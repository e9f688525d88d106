// The JSON answer of a handler error, and its Retry-After on every route.
#include <gtest/gtest.h>

#include <functional>

#include "http_stream/stream_handlers.hpp"
#include "legacy_api/legacy_json.hpp"
#include "lib/api_error.hpp"
#include "mux/error_reply.hpp"
#include "net_guard/fetch_error.hpp"
#include "net_guard/transfer_gate.hpp"

namespace corvanta {
namespace {

// Bodies are compared byte for byte, so a space after the colon or a second member fails a row
// just as a wrong message does.
TEST(ApiErrorResponse, BodyIsOneCompactErrorMember) {
  struct Case {
    ApiError error;
    std::uint16_t status;
    const char* body;
  };
  const Case cases[] = {
      {api_not_found("Torrent not found"), 404, R"({"error":"Torrent not found"})"},
      {api_bad_request(""), 400, R"({"error":""})"},
      {api_error(403, "Owner verification required"), 403, R"({"error":"Owner verification required"})"},
      {api_error(500, "say \"hi\"\nback\\slash\x01"), 500, R"({"error":"say \"hi\"\nback\\slash\u0001"})"},
      {api_error(413, "gr\xc3\xb6\xc3\x9f" "e"), 413, "{\"error\":\"gr\xc3\xb6\xc3\x9f" "e\"}"},
      {api_error(502, "bad \xff byte"), 502, "{\"error\":\"bad \xef\xbf\xbd byte\"}"},
  };
  for (const Case& c : cases) {
    const ApiErrorResponse r = api_error_response(c.error);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.content_type, "application/json; charset=utf-8");
    EXPECT_EQ(r.body, c.body);
  }
}

// A busy refusal says when to try again, whichever route turns it into an
// answer; any other error says nothing of it.
TEST(ApiErrorResponse, EveryRouteSendsTheRetryAfterOfABusyRefusal) {
  using net_guard::FetchError;
  // A crowded fetch becomes 429 and a busy one 503, both with 5 seconds. The 7 of the api_busy row
  // shows that the delay travels with the error and is not a constant of the route.
  const struct {
    const char* name;
    ApiError error;
    std::uint16_t status;
    const char* retry_after;  // null: none
  } cases[] = {
      {".torrent fetch beyond the client's share",
       net_guard::api_error_from_fetch(
           FetchError::crowded(net_guard::refusal_text(net_guard::TransferRefusal::RequesterBusy))),
       429, "5"},
      {".torrent fetch with no waiting place",
       net_guard::api_error_from_fetch(FetchError::busy(net_guard::refusal_text(net_guard::TransferRefusal::Busy))),
       503, "5"},
      {"a busy bound of its own", api_busy(503, "busy", 7), 503, "7"},
      {"not found", api_not_found("Torrent not found"), 404, nullptr},
      {"the far side failed", net_guard::api_error_from_fetch(FetchError::upstream("timed out")), 502, nullptr},
  };
  const struct {
    const char* name;
    std::function<mux::Response(const ApiError&)> answer;
  } routes[] = {
      {"shared", [](const ApiError& e) { return mux::error_reply(e); }},
      {"legacy API", [](const ApiError& e) { return legacy_api::api_error_answer(e); }},
      {"streams", [](const ApiError& e) { return http_stream::api_error_answer(e); }},
  };
  for (const auto& route : routes) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(route.name) + ": " + c.name);
      const mux::Response r = route.answer(c.error);
      EXPECT_EQ(r.status, c.status);
      // Taken from api_error_body instead of a literal, so the routes have to agree on one body
      // for the same message.
      EXPECT_EQ(r.body.bytes, api_error_body(c.error.message));
      // A null pointer means the header is absent. Presence is compared first, and the text only
      // when both sides have one.
      const std::string* retry = r.headers.get("retry-after");
      EXPECT_EQ(retry != nullptr, c.retry_after != nullptr);
      if (retry && c.retry_after) {
        EXPECT_EQ(*retry, c.retry_after);
      }
    }
  }
}

}  // namespace
}  // namespace corvanta
