#pragma once
// A small blocking HTTP/1.1 (or HTTP/2) client over libcurl for loopback tests: any
// method, raw Range headers, JSON and multipart bodies, and a transfer that
// can be cut after so many body bytes. Every request uses a connection of its
// own and no proxy.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/seed_session.hpp"  // url_encode

namespace cv::test_support {

struct FormPart {
  std::string name;
  std::string data;
  std::string filename;      // empty: a plain field
  std::string content_type;  // empty: libcurl's choice
};

struct HttpRequest {
  std::string url;
  std::string method = "GET";
  std::vector<std::string> headers;  // "Name: value"
  std::optional<std::string> range;  // the Range header's value, sent as is
  std::optional<std::string> body;
  std::string content_type;          // for body
  std::vector<FormPart> form;        // multipart/form-data when not empty
  // Close the connection once this many body bytes have arrived (-1: never).
  std::int64_t abort_after = -1;
  // Called with the body so far after each piece of it arrives; false closes
  // the connection there. The transfer waits while it runs.
  std::function<bool(const std::string& body_so_far)> on_body;
  std::chrono::milliseconds timeout{60000};
  // The loopback address to connect from (e.g. "127.0.0.2": another client
  // to the server); empty: the system's choice.
  std::string from_address;
  // HTTP/2 from the first byte (h2c without an upgrade), else HTTP/1.1.
  bool http2 = false;
};

struct HttpResponse {
  long status = 0;
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;
  int curl_code = 0;  // CURLcode; 0 is success
  std::string error;
  bool aborted = false;  // cut by abort_after
  bool http2 = false;    // answered over HTTP/2
  std::optional<std::string> header(const std::string& lower_name) const;
  // The wait a refusal asks for (Retry-After); a second when it names none.
  std::chrono::seconds retry_after() const;
};

HttpResponse http_request(const HttpRequest& request);
// http_request as a player asks: a 503 (a probe still warming up, a busy
// start) is asked again after its Retry-After (1 s without one) while
// `limit` allows; the last answer.
HttpResponse request_as_player(const HttpRequest& request,
                               std::chrono::milliseconds limit = std::chrono::milliseconds(60000));
HttpResponse get_as_player(const std::string& url);
HttpResponse http_get(const std::string& url, std::optional<std::string> range = std::nullopt);
HttpResponse http_post_json(const std::string& url, const std::string& json);

}  // namespace cv::test_support
