/*
 * Wraps a libcurl URL handle so that callers can read and change single parts and then serialise
 * the result. Parsing normalises the scheme and host to lower case once; the later getters and
 * setters work on the same handle. A few plain string helpers for typed addresses follow at the
 * end.
 */
#include "search/url_edit.hpp"

#include <curl/curl.h>

#include "lib/white_space.hpp"

namespace corvanta::search {
namespace {

CURLU* as_curl(void* h) { return static_cast<CURLU*>(h); }

std::optional<std::string> get_part(CURLU* h, CURLUPart part, unsigned flags = 0) {
  char* out = nullptr;
  // An absent part and a failed read both come back as none. The text belongs to libcurl, so it is
  // copied and then released with curl_free.
  if (curl_url_get(h, part, &out, flags) != CURLUE_OK || out == nullptr) return std::nullopt;
  std::string text(out);
  curl_free(out);
  return text;
}

}  // namespace

void EditableUrl::Free::operator()(void* h) const { curl_url_cleanup(as_curl(h)); }

std::optional<EditableUrl> EditableUrl::parse_any_scheme(std::string_view text) {
  std::string owned(text);
  // libcurl takes a C string and would stop at the NUL, accepting just the part before it.
  if (owned.find('\0') != std::string::npos) return std::nullopt;
  EditableUrl url;
  url.handle_.reset(curl_url());
  CURLU* h = as_curl(url.handle_.get());
  if (!h) return std::nullopt;
  if (curl_url_set(h, CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
  auto scheme = get_part(h, CURLUPART_SCHEME);
  if (!scheme) return std::nullopt;
  url.scheme_ = ascii_lower(*scheme);
  // The handle is updated too, so that text() agrees with scheme().
  curl_url_set(h, CURLUPART_SCHEME, url.scheme_.c_str(), CURLU_NON_SUPPORT_SCHEME);
  // Some schemes allow a URL without a host, which is no error here.
  if (auto host = get_part(h, CURLUPART_HOST)) {
    const std::string lower = ascii_lower(*host);
    if (lower != *host) curl_url_set(h, CURLUPART_HOST, lower.c_str(), 0);
  }
  return url;
}

std::optional<EditableUrl> EditableUrl::parse(std::string_view text) {
  auto url = parse_any_scheme(text);
  if (!url || (url->scheme_ != "http" && url->scheme_ != "https")) return std::nullopt;
  return url;
}

std::string EditableUrl::host() const { return get_part(as_curl(handle_.get()), CURLUPART_HOST).value_or(""); }

std::string EditableUrl::path() const { return get_part(as_curl(handle_.get()), CURLUPART_PATH).value_or("/"); }

void EditableUrl::set_path(const std::string& path) {
  // An empty path is stored as "/".
  curl_url_set(as_curl(handle_.get()), CURLUPART_PATH, path.empty() ? "/" : path.c_str(), 0);
}

void EditableUrl::clear_query_and_fragment() {
  // A null value removes the part from the handle.
  curl_url_set(as_curl(handle_.get()), CURLUPART_QUERY, nullptr, 0);
  clear_fragment();
}

void EditableUrl::clear_fragment() { curl_url_set(as_curl(handle_.get()), CURLUPART_FRAGMENT, nullptr, 0); }

std::optional<std::string> EditableUrl::query() const { return get_part(as_curl(handle_.get()), CURLUPART_QUERY); }

std::string EditableUrl::text() const {
  return get_part(as_curl(handle_.get()), CURLUPART_URL, CURLU_NO_DEFAULT_PORT).value_or("");
}

bool is_http_url(std::string_view text) {
  const std::string head = ascii_lower(text.substr(0, 8));
  return head.starts_with("http://") || head.starts_with("https://");
}

std::string with_http_scheme(std::string_view text) {
  if (is_http_url(text)) return std::string(text);
  return "http://" + std::string(text);
}

std::string strip_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace corvanta::search
