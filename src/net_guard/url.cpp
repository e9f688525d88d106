/*
 * Turns text into a normalised Url with libcurl's parser and judges whether it may be fetched.
 * parse and join work in two passes: parse_into reads the text, turns an international host into
 * ASCII and writes the URL back, then from_parsed parses that result afresh and fills the fields
 * from it. check_url judges what the URL itself shows, a scheme, a literal address or a name; the
 * addresses behind a name are the resolver's to check. url_origin and keep_private_allowance serve
 * redirect chains, where each hop is compared with the trusted origins.
 */
#include "net_guard/url.hpp"

#include <curl/curl.h>
#include <idn2.h>

#include <algorithm>
#include <charconv>

#include "lib/white_space.hpp"

namespace corvanta::net_guard {
namespace {

struct CurlUrlFree {
  void operator()(CURLU* h) const { curl_url_cleanup(h); }
};
using CurlUrlPtr = std::unique_ptr<CURLU, CurlUrlFree>;

// Lets schemes that libcurl cannot transfer still parse, so check_url can refuse them with its own
// message.
constexpr unsigned kParseFlags = CURLU_NON_SUPPORT_SCHEME;

// libcurl may hand back text even when it reports a failure: free it on
// every path.
std::optional<std::string> get_part(CURLU* h, CURLUPart part, unsigned flags = 0) {
  char* out = nullptr;
  const CURLUcode rc = curl_url_get(h, part, &out, flags);
  std::optional<std::string> text;
  // An absent part and a failed read both come back as nullopt.
  if (rc == CURLUE_OK && out != nullptr) text.emplace(out);
  curl_free(out);
  return text;
}

bool has_non_ascii(std::string_view text) {
  // Where char is signed, a byte such as 0xC3 is negative and would never compare as 0x80 or more
  // without the cast.
  return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// An international name in its ASCII (xn--) form, read as UTF-8 whatever the
// process locale (the server runs in the C locale, where libcurl's own
// conversion fails).
Result<std::string, std::string> to_ascii_host(const std::string& name) {
  char* out = nullptr;
  // Non-transitional processing keeps letters such as the German sharp s instead of replacing them
  // with "ss", which could name a different host.
  const int rc = idn2_to_ascii_8z(name.c_str(), &out, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
  std::optional<std::string> ascii;
  if (rc == IDN2_OK && out != nullptr) ascii.emplace(out);
  idn2_free(out);
  if (!ascii) return err("international host name cannot be converted: " + std::string(idn2_strerror(rc)));
  return std::move(*ascii);
}

std::string url_error(CURLUcode code) { return curl_url_strerror(code); }

// Parses (or, on a handle holding a base, resolves) a URL and gives its
// normalised text.
Result<std::string, std::string> parse_into(CURLU* h, std::string_view text) {
  std::string owned(text);
  // c_str() would end at the NUL, and only the part before it would be parsed and checked.
  if (owned.find('\0') != std::string::npos) return err(std::string("URL contains a NUL byte"));
  const CURLUcode rc = curl_url_set(h, CURLUPART_URL, owned.c_str(), kParseFlags);
  if (rc != CURLUE_OK) return err(url_error(rc));
  // Names go to the resolver in the same ASCII form the client connects with.
  if (auto raw = get_part(h, CURLUPART_HOST); raw && has_non_ascii(*raw)) {
    auto ascii = to_ascii_host(*raw);
    if (!ascii) return err(std::move(ascii).error());
    const CURLUcode set = curl_url_set(h, CURLUPART_HOST, ascii->c_str(), 0);
    if (set != CURLUE_OK) return err(url_error(set));
  }
  auto full = get_part(h, CURLUPART_URL);
  if (!full) return err(std::string("URL cannot be written back"));
  return std::move(*full);
}

}  // namespace

Result<Url, std::string> Url::from_parsed(const std::string& text) {
  CurlUrlPtr h(curl_url());
  if (!h) return err(std::string("out of memory"));
  const CURLUcode rc = curl_url_set(h.get(), CURLUPART_URL, text.c_str(), kParseFlags);
  if (rc != CURLUE_OK) return err(url_error(rc));
  // The text is written back from this second parse: a host that was
  // percent-encoded ("%31") is read as an address only now, and the text
  // must name the host the checks see (0.0.0.1).
  auto canonical = get_part(h.get(), CURLUPART_URL);
  if (!canonical) return err(std::string("URL cannot be written back"));
  Url url;
  url.text_ = std::move(*canonical);
  url.scheme_ = get_part(h.get(), CURLUPART_SCHEME).value_or("");
  std::string host = get_part(h.get(), CURLUPART_HOST).value_or("");
  // Brackets promise an IPv6 literal, so a failure here is an error; below, a host that is not
  // IPv4 is simply a name. In both cases host_ takes the text of the parsed address, not the URL's
  // spelling.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    boost::system::error_code ec;
    const auto ip = boost::asio::ip::make_address_v6(host, ec);
    if (ec) return err(std::string("invalid IPv6 address"));
    url.host_ip_ = address(ip);
    host = address_text(ip);
  } else if (!host.empty()) {
    boost::system::error_code ec;
    const auto ip = boost::asio::ip::make_address_v4(host, ec);
    if (!ec) {
      url.host_ip_ = address(ip);
      host = address_text(ip);
    }
  }
  url.host_ = std::move(host);
  // The default port is not asked for, so a URL that names none leaves port_ empty and
  // effective_port fills in 80 or 443.
  if (auto port = get_part(h.get(), CURLUPART_PORT)) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port->data(), port->data() + port->size(), value);
    // The whole text must be digits and fit 16 bits, or the cast below would cut it to another
    // port: 65616 would turn into 80.
    if (ec != std::errc() || end != port->data() + port->size() || value > 65535)
      return err(std::string("invalid port number"));
    url.port_ = static_cast<std::uint16_t>(value);
  }
  return url;
}

Result<Url, std::string> Url::parse(std::string_view text) {
  CurlUrlPtr h(curl_url());
  if (!h) return err(std::string("out of memory"));
  auto full = parse_into(h.get(), text);
  if (!full) return err(std::move(full).error());
  return from_parsed(*full);
}

// An absolute reference replaces the base entirely, so the result can point to another origin and
// needs its own check_url.
Result<Url, std::string> Url::join(std::string_view reference) const {
  CurlUrlPtr h(curl_url());
  if (!h) return err(std::string("out of memory"));
  if (curl_url_set(h.get(), CURLUPART_URL, text_.c_str(), kParseFlags) != CURLUE_OK)
    return err(std::string("base URL cannot be parsed"));
  auto full = parse_into(h.get(), reference);
  if (!full) return err(std::move(full).error());
  return from_parsed(*full);
}

std::uint16_t Url::effective_port() const {
  if (port_) return *port_;
  const std::string s = ascii_lower(scheme_);
  if (s == "http") return 80;
  if (s == "https") return 443;
  return 0;
}

Status<FetchError> check_url(const Url& url, bool allow_private) {
  const std::string scheme = ascii_lower(url.scheme());
  if (scheme != "http" && scheme != "https") return err(FetchError::blocked("unsupported URL scheme: " + scheme));
  if (url.host().empty()) return err(FetchError::blocked("URL missing host"));
  // A literal address is decided here without a lookup. Other names pass this function, and
  // GuardedResolver checks the addresses they resolve to.
  if (const auto& ip = url.host_ip()) {
    if (is_blocked_ip(*ip, allow_private))
      return err(FetchError::blocked("SSRF blocked: target IP " + address_text(*ip) + " is not allowed"));
    return ok_unit();
  }
  if (!allow_private && ascii_lower(url.host()) == "localhost")
    return err(FetchError::blocked("SSRF blocked: localhost is not allowed"));
  return ok_unit();
}

Status<FetchError> require_https_url(const Url& url) {
  if (ascii_lower(url.scheme()) != "https")
    return err(FetchError::blocked("HTTPS is required (got " + url.scheme() + ")"));
  return check_url(url, false);
}

std::optional<UrlOrigin> url_origin(const Url& url) {
  UrlOrigin origin;
  origin.scheme = ascii_lower(url.scheme());
  if (origin.scheme != "http" && origin.scheme != "https") return std::nullopt;
  if (url.host().empty()) return std::nullopt;
  if (url.host_ip()) {
    origin.host = address_text(*url.host_ip());
  } else {
    std::string host = url.host();
    while (!host.empty() && host.back() == '.') host.pop_back();
    origin.host = ascii_lower(host);
  }
  origin.port = url.effective_port();
  return origin;
}

// The allowance is both read and written, so the caller passes the same variable for each hop.
// With A trusted and B not, the chain A, B, A gives true, false, false. A URL without an origin
// counts as leaving the trusted ones.
bool keep_private_allowance(bool& allowance, const Url& url, const std::vector<UrlOrigin>& trusted) {
  if (!allowance) return false;
  const auto origin = url_origin(url);
  if (origin && std::find(trusted.begin(), trusted.end(), *origin) != trusted.end()) return true;
  allowance = false;
  return false;
}

}  // namespace corvanta::net_guard
