// The JSON answer of a handler error.
#include <gtest/gtest.h>

#include "lib/api_error.hpp"

namespace corvanta {
namespace {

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

}  // namespace
}  // namespace corvanta
