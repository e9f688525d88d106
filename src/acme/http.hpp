#pragma once
// The outbound HTTP client of one provisioning pass, shared by the
// coordinator and the ACME requests: 15 s for each request, bodies of at
// most 256 KiB, names resolved by the outbound guard with private targets
// refused, and at most two redirects followed, each to a checked URL (and,
// for a request that holds the node secret, only within its own origin).
#include <utility>  // before Asio (g++ 12)

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "acme/url.hpp"
#include "lib/result.hpp"
#include "net_guard/http_client.hpp"

namespace corvanta::acme {

inline constexpr std::chrono::seconds kAcmeRequestLimit{15};
inline constexpr std::uint64_t kAcmeBodyLimit = 262'144;
inline constexpr int kAcmeRedirects = 2;

// A failed request: the transport's text, or a body past the limit.
struct HttpFailure {
  std::string text;
  bool body = false;
  // "<prefix>" + the text, or "ACME HTTP response: " + the text for a body.
  std::string describe(std::string_view prefix) const;
};

// Whether a request holds the node secret in its body.
enum class Secret { none, carried };

class AcmeHttp {
 public:
  AcmeHttp(std::shared_ptr<const net_guard::HttpClient> client, UrlPolicy policy)
      : client_(std::move(client)), policy_(policy) {}

  const UrlPolicy& policy() const { return policy_; }

  // One request (its URL already checked by the caller). A redirect is
  // followed only to a URL that passes check_acme_url, and only twice;
  // otherwise the redirect answer itself comes back. A request carrying
  // the secret fails instead of following a redirect to another origin.
  boost::asio::awaitable<Result<net_guard::HttpResponse, HttpFailure>> send(
      std::string method, net_guard::Url url, net_guard::HeaderList headers, std::string body,
      std::chrono::milliseconds limit = kAcmeRequestLimit, Secret secret = Secret::none) const;

 private:
  std::shared_ptr<const net_guard::HttpClient> client_;
  UrlPolicy policy_;
};

// The client of a pass. With allow_loopback, names and literals on loopback
// are reached too, private ones still refused; `gate` admits the transfers to
// `blocking`. Error "build http client: ...".
Result<AcmeHttp> acme_http_client(boost::asio::any_io_executor blocking, bool allow_loopback,
                                  std::shared_ptr<net_guard::TransferGate> gate = nullptr);

// "<code> <reason>", "<unknown status code>" for a code without one.
std::string status_text(std::uint16_t status);

// The body as UTF-8 with invalid sequences replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace corvanta::acme
