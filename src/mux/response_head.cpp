/*
 * Turns a handler's response into the header fields to send. build_response_head filters the
 * handler's fields and adds a date if none was kept. It then settles the body length from the
 * status, the body and, for HEAD or 304, the handler's own Content-Length.
 */
#include "mux/response_head.hpp"

#include <boost/beast/http/status.hpp>

#include <ctime>

namespace corvanta::mux {

std::string_view reason_phrase(unsigned status) {
  namespace http = boost::beast::http;
  const http::status known = http::int_to_status(status);
  if (known == http::status::unknown) return {};
  const auto phrase = http::obsolete_reason(known);
  return {phrase.data(), phrase.size()};
}

// The reference stays valid on its thread, but its text changes when a later call there sees a new
// second.
const std::string& http_date_now() {
  thread_local std::time_t cached_at = 0;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != cached_at || cached.empty()) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached.assign(buf, n);
    cached_at = now;
  }
  return cached;
}

bool header_is_safe(std::string_view name, std::string_view value) {
  if (name.empty()) return false;
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 32 || u >= 127 || c == ':') return false;
  }
  for (char c : value)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

bool is_framing_header(std::string_view name) {
  return iequals(name, "content-length") || iequals(name, "transfer-encoding") ||
         iequals(name, "connection") || iequals(name, "keep-alive") ||
         iequals(name, "upgrade") || iequals(name, "proxy-connection");
}

ResponseHead build_response_head(const Response& resp, bool head_request, bool http2) {
  ResponseHead out;
  out.fields.reserve(resp.headers.size() + 2);
  const std::string* given_length = nullptr;
  bool has_date = false;
  for (const auto& f : resp.headers) {
    if (!header_is_safe(f.name, f.value)) continue;
    if (iequals(f.name, "content-length")) {
      // Set aside instead of sent, as the length is decided below; of several, the last one wins.
      given_length = &f.value;
      continue;
    }
    if (is_framing_header(f.name) || (http2 && iequals(f.name, "te"))) continue;
    // A Date dropped above for a bad value does not count, so a fresh one is added.
    if (iequals(f.name, "date")) has_date = true;
    std::string name = f.name;
    if (http2)
      for (auto& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    out.fields.push_back({std::move(name), f.value});
  }
  if (!has_date) out.fields.push_back({"date", http_date_now()});
  auto length = [&](std::string value) { out.fields.push_back({"content-length", std::move(value)}); };
  const bool streamed = resp.body.producer != nullptr;
  if (status_has_no_body(resp.status)) {
    // A 204 or 1xx answer gets no length even when the handler gave one.
    if (resp.status == 304 && given_length) length(*given_length);
  } else if (!streamed) {
    // A HEAD answer may come without the bytes: with a given length of 500 and empty bytes it
    // announces 500, where GET announces 0.
    length(head_request && given_length ? *given_length : std::to_string(resp.body.bytes.size()));
  } else if (resp.body.length) {
    length(std::to_string(*resp.body.length));
  } else if (head_request && given_length) {
    length(*given_length);
  } else {
    out.open_length = true;
  }
  return out;
}

}  // namespace corvanta::mux
