#pragma once
// Guarded outbound HTTP clients on libcurl. A client never follows redirects
// itself, takes no proxy from the environment, speaks http and https only,
// resolves names through its GuardedResolver and connects only to the
// addresses that resolver checked. Transfers block, so they run on the
// blocking pool handed in at build time and are awaited from coroutines;
// with a gate, each first waits there for a slot.
#include <utility>  // before Asio (g++ 12)

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/cancel.hpp"
#include "lib/result.hpp"
#include "net_guard/fetch_error.hpp"
#include "net_guard/resolver.hpp"
#include "net_guard/transfer_gate.hpp"
#include "net_guard/url.hpp"

namespace corvanta::net_guard {

inline constexpr std::string_view kUserAgent = "Corvanta/0.1";

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  Url url;
  HeaderList headers;  // User-Agent is always the client's own
  std::string body;
  // The whole request, time waiting for a transfer slot included; with
  // `slot_wait` set, the transfer alone once it holds a slot.
  std::chrono::milliseconds timeout{20000};
  // The longest wait for a transfer slot, apart from the transfer's own
  // time-out, so a slot is never granted with no time left.
  std::optional<std::chrono::milliseconds> slot_wait;
  // Who asks: the gate's shares are per kind, per kind and origin, and per
  // kind and requesting client (its client key; empty for the server's own).
  TransferKind kind = TransferKind::Other;
  std::string requester;
  // Raised: the request leaves the queue, or its transfer is aborted.
  async::CancelToken cancel;
  // Bodies are read only for statuses this accepts (default: anything but
  // 3xx, whose body is never needed) and only up to body_limit bytes.
  std::uint64_t body_limit = 16u << 20;
  bool (*wants_body)(std::uint16_t status) = nullptr;
};

struct HttpResponse {
  std::uint16_t status = 0;
  HeaderList headers;  // of the final response, in order received
  std::string body;    // empty when the body was not read
  // First header of that name (ASCII case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

// A failed send, before classification: the resolver's error when the
// lookup failed, and the display text.
struct SendError {
  std::optional<ResolveError> resolve;
  std::string text;
  std::optional<FetchError> decided;  // already classified (body limits)
};

// Permission-denied resolver errors are Blocked with their own text; any
// other text mentioning "SSRF blocked" is Blocked; the rest Upstream.
FetchError classify_fetch_error(const SendError& error);

// The trimmed Location of a redirect, or Upstream "redirect missing Location header".
Result<std::string, FetchError> redirect_location(const HttpResponse& response);

// The body limit rules: a declared length above the limit is refused before
// any byte is read; a frame that would carry the body past it is refused.
Status<FetchError> check_declared_length(std::uint64_t content_length, std::uint64_t limit);
Status<FetchError> append_within_limit(std::string& held, std::string_view frame, std::uint64_t limit);

class HttpClient : public std::enable_shared_from_this<HttpClient> {
 public:
  // `blocking` runs the transfers; `lookup` replaces the system resolver;
  // `gate`, when given, admits each transfer to `blocking`.
  // Fails with Upstream "build HTTP client: ..." when libcurl cannot be set up.
  static Result<std::shared_ptr<const HttpClient>, FetchError> build(
      bool allow_private, boost::asio::any_io_executor blocking,
      std::shared_ptr<const NameLookup> lookup = nullptr, std::shared_ptr<TransferGate> gate = nullptr);

  bool allow_private() const { return resolver_.allow_private(); }

  // One request, one response; the calling thread waits.
  Result<HttpResponse, SendError> send_blocking(const HttpRequest& request) const;
  // The same on the blocking pool, awaited, after the gate let it in.
  boost::asio::awaitable<Result<HttpResponse, FetchError>> send(HttpRequest request) const;

  HttpClient(GuardedResolver resolver, boost::asio::any_io_executor blocking, std::shared_ptr<TransferGate> gate,
             std::optional<std::string> ca_file);

 private:
  GuardedResolver resolver_;
  boost::asio::any_io_executor blocking_;
  std::shared_ptr<TransferGate> gate_;
  std::optional<std::string> ca_file_;  // SSL_CERT_FILE when set at build time
};

// The two outbound clients: element 0 refuses private targets, element 1
// allows them (for trusted origins only).
struct NetGuard {
  std::array<std::shared_ptr<const HttpClient>, 2> clients;
  const HttpClient& client(bool allow_private) const { return *clients[allow_private ? 1 : 0]; }
};

Result<NetGuard, FetchError> build_net_guard(boost::asio::any_io_executor blocking,
                                             std::shared_ptr<const NameLookup> lookup = nullptr,
                                             std::shared_ptr<TransferGate> gate = nullptr);

}  // namespace corvanta::net_guard
