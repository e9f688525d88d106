#include "acme/http.hpp"

#include <boost/beast/http/status.hpp>

#include "net_guard/resolver.hpp"

namespace corvanta::acme {
namespace {

namespace http = boost::beast::http;

// The system's lookup with only loopback let through beside public
// addresses: a private address anywhere in the answer refuses the name.
class LoopbackOrPublicLookup final : public net_guard::NameLookup {
 public:
  explicit LoopbackOrPublicLookup(std::shared_ptr<const net_guard::NameLookup> inner) : inner_(std::move(inner)) {}
  Result<net_guard::AddressList, net_guard::ResolveError> lookup(const std::string& host) const override {
    auto found = inner_->lookup(host);
    if (!found) return found;
    for (const auto& ip : *found) {
      const auto plain = net_guard::canonical_ip(ip);
      if (!plain.is_loopback() && net_guard::is_blocked_ip(plain, false))
        return err(net_guard::ResolveError{net_guard::ResolveError::Kind::PermissionDenied,
                                           "SSRF blocked: " + host + " resolves to " +
                                               net_guard::address_text(ip) + ", which is not allowed"});
    }
    return found;
  }

 private:
  std::shared_ptr<const net_guard::NameLookup> inner_;
};

bool is_redirect(std::uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// "scheme://host:port" of a URL, for the refusal below.
std::string origin_text(const net_guard::UrlOrigin& o) {
  const bool v6 = o.host.find(':') != std::string::npos;
  return o.scheme + "://" + (v6 ? "[" + o.host + "]" : o.host) + ":" + std::to_string(o.port);
}

}  // namespace

std::string HttpFailure::describe(std::string_view prefix) const {
  if (body) return "ACME HTTP response: " + text;
  return std::string(prefix) + text;
}

boost::asio::awaitable<Result<net_guard::HttpResponse, HttpFailure>> AcmeHttp::send(
    std::string method, net_guard::Url url, net_guard::HeaderList headers, std::string body,
    std::chrono::milliseconds limit, Secret secret) const {
  for (int visited = 1;; ++visited) {
    net_guard::HttpRequest request;
    request.method = method;
    request.url = url;
    request.headers = headers;
    request.body = body;
    request.timeout = limit;
    request.body_limit = kAcmeBodyLimit;
    request.kind = net_guard::TransferKind::Certificate;
    auto answer = co_await client_->send(std::move(request));
    if (!answer) {
      const bool too_large = answer.error().kind == net_guard::FetchErrorKind::TooLarge;
      co_return err(HttpFailure{answer.error().message, too_large});
    }
    if (!is_redirect(answer->status) || visited > kAcmeRedirects) co_return std::move(*answer);
    auto location = net_guard::redirect_location(*answer);
    if (!location) co_return std::move(*answer);
    auto joined = url.join(*location);
    if (!joined) co_return std::move(*answer);
    if (secret == Secret::carried) {
      // Whatever the status, the secret goes to no origin but the one it was meant for.
      const auto from = net_guard::url_origin(url);
      const auto to = net_guard::url_origin(*joined);
      if (!from || !to || !(*from == *to))
        co_return err(HttpFailure{"redirect to another origin (" + (to ? origin_text(*to) : joined->text()) +
                                  ") not followed: the request carries the node secret"});
    }
    auto next = check_acme_url(joined->text(), policy_);
    if (!next) co_return std::move(*answer);
    // 301, 302 and 303 turn a POST into a GET without body; 307 and 308 keep both.
    if (answer->status == 303 || ((answer->status == 301 || answer->status == 302) && method == "POST")) {
      if (method != "HEAD") method = "GET";
      body.clear();
    }
    url = std::move(*next);
  }
}

Result<AcmeHttp> acme_http_client(boost::asio::any_io_executor blocking, bool allow_loopback,
                                  std::shared_ptr<net_guard::TransferGate> gate) {
  UrlPolicy policy{true, allow_loopback};
  std::shared_ptr<const net_guard::NameLookup> lookup;
  if (allow_loopback) lookup = std::make_shared<LoopbackOrPublicLookup>(net_guard::system_lookup());
  // The loopback switch needs the client's private allowance; the lookup
  // above and check_acme_url keep private targets out.
  auto client = net_guard::HttpClient::build(allow_loopback, std::move(blocking), std::move(lookup), std::move(gate));
  if (!client) return err("build http client: " + client.error().message);
  return AcmeHttp(std::move(*client), policy);
}

std::string status_text(std::uint16_t status) {
  const auto reason = http::obsolete_reason(http::int_to_status(status));
  std::string phrase(reason.data(), reason.size());
  if (phrase.empty() || phrase == "<unknown-status>") phrase = "<unknown status code>";
  return std::to_string(status) + " " + phrase;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  while (i < bytes.size()) {
    const unsigned char c = at(i);
    std::size_t len = 0;
    unsigned min = 0;
    if (c < 0x80) len = 1;
    else if (c >= 0xC2 && c <= 0xDF) len = 2, min = 0x80;
    else if (c >= 0xE0 && c <= 0xEF) len = 3, min = 0x800;
    else if (c >= 0xF0 && c <= 0xF4) len = 4, min = 0x10000;
    bool ok = len > 0 && i + len <= bytes.size();
    unsigned cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; ok && k < len; ++k) {
      if ((at(i + k) & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (at(i + k) & 0x3F);
    }
    if (ok && len > 1 && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (ok) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

}  // namespace corvanta::acme
