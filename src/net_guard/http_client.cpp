/*
 * Sends single HTTP requests through libcurl, connecting only to addresses checked beforehand.
 * send waits at the gate, then runs send_blocking on the blocking executor and classifies its
 * error. send_blocking checks or resolves the host, records the permitted addresses in a Transfer
 * on its stack, and gives libcurl callbacks that work on that Transfer. The callbacks collect the
 * response and, when they stop a transfer, leave the reason there, because libcurl's return code
 * alone can't tell why. That is why the flags are read before the code once curl_easy_perform
 * returns.
 */
#include "net_guard/http_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <curl/curl.h>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <charconv>
#include <cstring>
#include <mutex>

#include "lib/white_space.hpp"
#include "platform/platform.hpp"

namespace corvanta::net_guard {
namespace {

bool iequals(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

SendError send_error(std::string text) { return SendError{std::nullopt, std::move(text), std::nullopt}; }

bool not_redirect(std::uint16_t status) { return status < 300 || status > 399; }

// Compares addresses by value, ignoring IPv6 scope ids and the mapped form.
bool same_address(const address& a, const address& b) {
  // Scope ids drop out because only the 16 address bytes are compared; address_of never reads one,
  // while a resolved address may carry it.
  const address ca = canonical_ip(a), cb = canonical_ip(b);
  if (ca.is_v4() != cb.is_v4()) return false;
  if (ca.is_v4()) return ca.to_v4() == cb.to_v4();
  return ca.to_v6().to_bytes() == cb.to_v6().to_bytes();
}

// Writes an address for a CURLOPT_RESOLVE entry. IPv6 goes in brackets, since colons separate the
// entry's fields, and is rebuilt from its bytes to lose the scope id.
std::string resolve_text(const address& ip) {
  if (ip.is_v4()) return address_text(ip);
  return "[" + address_v6(ip.to_v6().to_bytes()).to_string() + "]";
}

// The state of one send_blocking call, shared with the libcurl callbacks through their user
// pointer. They run inside curl_easy_perform on the calling thread, so no lock is needed, but the
// Transfer and the request it points to must outlive that call.
struct Transfer {
  const HttpRequest* request = nullptr;
  HttpResponse response;
  std::uint16_t pending_status = 0;
  HeaderList pending_headers;
  bool headers_done = false;
  bool stopped_on_purpose = false;  // body not wanted: the transfer ends after the headers
  bool cancelled = false;           // the request's token was raised
  std::optional<FetchError> limit_error;
  // Where the connection may go: the addresses checked for this request.
  AddressList allowed;
  bool allow_private = false;
  std::optional<std::string> socket_refusal;
};

// Reads the three digits after the first space: "HTTP/1.1 200 OK" and "HTTP/2 200" both give 200,
// while "HTTP/1.1 20" stops short of three digits and gives nothing.
std::optional<std::uint16_t> status_of(std::string_view line) {
  const auto space = line.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(space + 1);
  unsigned code = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + std::min<std::size_t>(rest.size(), 3), code);
  if (ec != std::errc() || end != rest.data() + 3 || code < 100 || code > 999) return std::nullopt;
  return static_cast<std::uint16_t>(code);
}

// libcurl hands over one header line per call, not null-terminated. Returning anything but the
// line's full size makes it end the transfer with CURLE_WRITE_ERROR; returning 0 is how this
// callback stops one.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t total = size * count;
  std::string_view line(data, total);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    t->pending_status = status_of(line).value_or(0);
    t->pending_headers.clear();
    return total;
  }
  if (!line.empty()) {
    if ((line.front() == ' ' || line.front() == '\t') && !t->pending_headers.empty()) {
      t->pending_headers.back().second += " ";
      t->pending_headers.back().second += trim_ascii(line);
      return total;
    }
    const auto colon = line.find(':');
    if (colon != std::string_view::npos)
      t->pending_headers.emplace_back(std::string(trim_ascii(line.substr(0, colon))), std::string(trim_ascii(line.substr(colon + 1))));
    return total;
  }
  // End of one header block; interim 1xx blocks are skipped.
  if (t->pending_status >= 100 && t->pending_status < 200) return total;
  t->response.status = t->pending_status;
  t->response.headers = std::move(t->pending_headers);
  t->pending_headers.clear();
  t->headers_done = true;
  // Without a wants_body of the request's own, 3xx bodies are skipped. Returning 0 here is a
  // planned stop, and send_blocking turns the write error it causes back into success.
  const auto wants = t->request->wants_body ? t->request->wants_body : &not_redirect;
  if (!wants(t->response.status)) {
    t->stopped_on_purpose = true;
    return 0;
  }
  if (auto length = t->response.header("Content-Length")) {
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), value);
    if (ec == std::errc() && end == length->data() + length->size()) {
      auto ok = check_declared_length(value, t->request->body_limit);
      if (!ok) {
        t->limit_error = std::move(ok).error();
        return 0;
      }
    }
  }
  return total;
}

// Counts what really arrives, so the limit also holds for a response that declares no length. On
// refusal the partial body is dropped and 0 ends the transfer.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t total = size * count;
  auto ok = append_within_limit(t->response.body, std::string_view(data, total), t->request->body_limit);
  if (!ok) {
    t->limit_error = std::move(ok).error();
    t->response.body.clear();
    return 0;
  }
  return total;
}

// Called about once a second at least, also while the far side is silent:
// a raised token ends the transfer there.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (!t->request->cancel.cancelled()) return 0;
  t->cancelled = true;
  return 1;
}

// The gate's caller key: one origin of a kind of use.
std::string origin_key(const Url& url) {
  auto origin = url_origin(url);
  if (!origin) return {};
  return origin->scheme + "://" + origin->host + ":" + std::to_string(origin->port);
}

// The length is tested before the cast so a short sockaddr is not read past its end. The bytes are
// in network order, which is the order the Asio types take.
std::optional<address> address_of(const curl_sockaddr* sa) {
  if (sa->family == AF_INET && sa->addrlen >= sizeof(sockaddr_in)) {
    address_v4::bytes_type b;
    std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(&sa->addr)->sin_addr, 4);
    return address(address_v4(b));
  }
  if (sa->family == AF_INET6 && sa->addrlen >= sizeof(sockaddr_in6)) {
    address_v6::bytes_type b;
    std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(&sa->addr)->sin6_addr, 16);
    return address(address_v6(b));
  }
  return std::nullopt;
}

// The last word on where a connection goes: only to an address checked for
// this request, whatever libcurl resolved on its own.
curl_socket_t open_checked_socket(void* user, curlsocktype purpose, curl_sockaddr* sa) {
  auto* t = static_cast<Transfer*>(user);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  const auto ip = address_of(sa);
  bool allowed = false;
  if (ip && !is_blocked_ip(*ip, t->allow_private))
    for (const address& a : t->allowed)
      if (same_address(a, *ip)) allowed = true;
  if (!allowed) {
    // The words "SSRF blocked" matter: classify_fetch_error looks for them to make this Blocked
    // rather than Upstream.
    t->socket_refusal = "SSRF blocked: connection to unchecked address " + (ip ? address_text(*ip) : "?") + " refused";
    return CURL_SOCKET_BAD;
  }
  return ::socket(sa->family, sa->socktype, sa->protocol);
}

struct EasyFree {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

bool global_init_ok() {
  // A static local is initialised once even when threads race here, and its result is kept: a
  // failed set-up isn't tried again in this process.
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

// A refusal at the gate: the client's own share (Crowded), the shared bound
// (Busy, a wait that ran out too), or the request given up (Upstream).
FetchError fetch_error_of(TransferRefusal why) {
  switch (why) {
    case TransferRefusal::RequesterBusy:
      return FetchError::crowded(refusal_text(why));
    case TransferRefusal::Busy:
      return FetchError::busy(refusal_text(why));
    case TransferRefusal::TimedOut:
      return FetchError::busy("no outbound request slot came free in time");
    case TransferRefusal::Cancelled:
      break;
  }
  return FetchError::upstream(refusal_text(why));
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

FetchError classify_fetch_error(const SendError& error) {
  // The order matters: a decided error such as TooLarge keeps its kind whatever its text says,
  // then a refused lookup is recognised by its kind, and only then is the text searched. A lookup
  // that timed out ends as Upstream.
  if (error.decided) return *error.decided;
  if (error.resolve && error.resolve->kind == ResolveError::Kind::PermissionDenied)
    return FetchError::blocked(error.resolve->message);
  if (error.text.find("SSRF blocked") != std::string::npos) return FetchError::blocked(error.text);
  return FetchError::upstream(error.text);
}

// Control characters other than tab, and bytes from 0x7F up, make the header count as missing, as
// does a blank value. A relative location comes back still relative.
Result<std::string, FetchError> redirect_location(const HttpResponse& response) {
  if (auto location = response.header("Location")) {
    bool visible = true;
    for (unsigned char c : *location)
      if (!(c == '\t' || (c >= 0x20 && c < 0x7F))) visible = false;
    const std::string_view trimmed = trim_ascii(*location);
    if (visible && !trimmed.empty()) return std::string(trimmed);
  }
  return err(FetchError::upstream("redirect missing Location header"));
}

Status<FetchError> check_declared_length(std::uint64_t content_length, std::uint64_t limit) {
  if (content_length > limit)
    return err(FetchError::too_large("response Content-Length " + std::to_string(content_length) + " exceeds " +
                                     std::to_string(limit) + " byte limit"));
  return ok_unit();
}

Status<FetchError> append_within_limit(std::string& held, std::string_view frame, std::uint64_t limit) {
  if (frame.empty()) return ok_unit();
  const std::uint64_t have = held.size();
  // The sum is capped at the largest value if it would wrap around, so a huge frame can't look
  // small. With 10 bytes held and a limit of 12, a 2-byte frame fits exactly; a 3-byte one makes
  // 13 and is refused, leaving held as it was.
  const std::uint64_t sum = have + frame.size() < have ? UINT64_MAX : have + frame.size();
  if (sum > limit) return err(FetchError::too_large("response body exceeded " + std::to_string(limit) + " byte limit"));
  held.append(frame);
  return ok_unit();
}

HttpClient::HttpClient(GuardedResolver resolver, boost::asio::any_io_executor blocking,
                       std::shared_ptr<TransferGate> gate, std::optional<std::string> ca_file)
    : resolver_(std::move(resolver)),
      blocking_(std::move(blocking)),
      gate_(std::move(gate)),
      ca_file_(std::move(ca_file)) {}

Result<std::shared_ptr<const HttpClient>, FetchError> HttpClient::build(bool allow_private,
                                                                        boost::asio::any_io_executor blocking,
                                                                        std::shared_ptr<const NameLookup> lookup,
                                                                        std::shared_ptr<TransferGate> gate) {
  if (!global_init_ok()) return err(FetchError::upstream("build HTTP client: libcurl global init failed"));
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  // 0x075500 is 7.85.0 with one byte per part (0x55 is 85), the release that brought
  // CURLOPT_PROTOCOLS_STR, which send_blocking sets. The running library is asked, not the headers
  // compiled against.
  if (info == nullptr || info->version_num < 0x075500)
    return err(FetchError::upstream("build HTTP client: libcurl 7.85 or later is required"));
  std::unique_ptr<CURL, EasyFree> probe(curl_easy_init());
  if (!probe) return err(FetchError::upstream("build HTTP client: curl_easy_init failed"));
  if (!blocking) return err(FetchError::upstream("build HTTP client: no blocking executor"));
  return std::shared_ptr<const HttpClient>(
      std::make_shared<HttpClient>(GuardedResolver(allow_private, std::move(lookup)), std::move(blocking),
                                   std::move(gate), platform::env("SSL_CERT_FILE")));
}

Result<HttpResponse, SendError> HttpClient::send_blocking(const HttpRequest& request) const {
  const auto started = std::chrono::steady_clock::now();
  const Url& url = request.url;
  const std::string scheme = ascii_lower(url.scheme());
  if (scheme != "http" && scheme != "https")
    return err(send_error("unsupported URL scheme: " + scheme));
  if (url.host().empty()) return err(send_error("URL missing host"));
  if (request.cancel.cancelled()) return err(send_error(refusal_text(TransferRefusal::Cancelled)));

  Transfer t;
  t.request = &request;
  t.allow_private = resolver_.allow_private();
  std::unique_ptr<curl_slist, ListFree> pins;
  if (const auto& ip = url.host_ip()) {
    // An IP literal doesn't go through the resolver, so its check happens here. It needs no pin
    // either, as there is no name to look up.
    if (is_blocked_ip(*ip, t.allow_private))
      return err(send_error("SSRF blocked: target IP " + address_text(*ip) + " is not allowed"));
    t.allowed.push_back(*ip);
  } else {
    auto found = resolver_.resolve(url.host());
    if (!found) {
      SendError e{std::move(found).error(), {}, std::nullopt};
      e.text = e.resolve->message;
      return err(std::move(e));
    }
    t.allowed = std::move(*found);
    // Pin the name to the checked addresses so libcurl never asks DNS again.
    std::string list;
    for (const address& a : t.allowed) list += (list.empty() ? "" : ",") + resolve_text(a);
    const std::string port = std::to_string(url.effective_port());
    std::string name = ascii_lower(url.host());
    // A host with a trailing dot is pinned with and without it, so the pin matches whichever form
    // libcurl looks up. On port 443, "Feed.test." gives entries beginning "feed.test.:443:" and
    // "feed.test:443:", each followed by the same address list.
    std::vector<std::string> names{name};
    while (!name.empty() && name.back() == '.') name.pop_back();
    if (!name.empty() && name != names.front()) names.push_back(name);
    curl_slist* raw = nullptr;
    for (const std::string& n : names) {
      curl_slist* next = curl_slist_append(raw, (n + ":" + port + ":" + list).c_str());
      // A failed append leaves the old list alone, so it is freed here; pins takes ownership only
      // once the list is complete.
      if (next == nullptr) {
        curl_slist_free_all(raw);
        return err(send_error("out of memory"));
      }
      raw = next;
    }
    pins.reset(raw);
  }

  // The lookup's time comes off the limit: 20000 ms with 1500 ms spent leaves 18500 for the
  // transfer. Stopping at zero is needed because libcurl takes a CURLOPT_TIMEOUT_MS of 0 as no
  // limit at all.
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  const auto left = request.timeout - elapsed;
  if (left.count() <= 0) return err(send_error(refusal_text(TransferRefusal::TimedOut)));

  std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
  if (!easy) return err(send_error("curl_easy_init failed"));
  CURL* h = easy.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::unique_ptr<curl_slist, ListFree> headers;
  {
    curl_slist* raw = nullptr;
    auto add = [&](const std::string& line) {
      if (curl_slist* next = curl_slist_append(raw, line.c_str())) raw = next;
    };
    for (const auto& [k, v] : request.headers)
      if (!iequals(k, "User-Agent")) add(k + ": " + v);
    // An empty Expect header keeps libcurl from sending "Expect: 100-continue" and waiting for the
    // answer before a larger body.
    add("Expect:");
    headers.reset(raw);
  }
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_URL, url.text().c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // An empty proxy string also switches off the proxy environment variables; through a proxy, the
  // socket check would see the proxy's address instead of the target's.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  // Keeps libcurl from using signals for time-outs, which doesn't work when transfers run on
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  // libcurl copies this string, so the temporary may go at once. The lists, the body and t are not
  // copied and must stay alive until the transfer ends.
  curl_easy_setopt(h, CURLOPT_USERAGENT, std::string(kUserAgent).c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  if (pins) curl_easy_setopt(h, CURLOPT_RESOLVE, pins.get());
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &open_checked_socket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  // libcurl calls the progress callback only with NOPROGRESS off; without this line a raised token
  // would go unnoticed during a transfer.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  if (ca_file_ && !ca_file_->empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca_file_->c_str());
  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    if (request.method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (!request.body.empty() || request.method == "POST") {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
    // Replaces just the method word: a PUT with a body is sent as the POST set up above, a DELETE
    // without one as libcurl's default GET.
    if (request.method != "POST" && request.method != "HEAD")
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  const CURLcode rc = curl_easy_perform(h);
  // The callbacks' reasons come before rc, which would show only a general abort, connect or write
  // error. A refused socket fails the request even if libcurl reached another address.
  if (t.cancelled) return err(send_error(refusal_text(TransferRefusal::Cancelled)));
  if (t.socket_refusal) return err(send_error(*t.socket_refusal));
  if (t.limit_error) return err(SendError{std::nullopt, t.limit_error->message, t.limit_error});
  if (rc != CURLE_OK && !(t.stopped_on_purpose && rc == CURLE_WRITE_ERROR)) {
    std::string text = curl_easy_strerror(rc);
    if (errbuf[0] != '\0') text += std::string(": ") + errbuf;
    return err(send_error(std::move(text)));
  }
  if (!t.headers_done) return err(send_error("response ended before its headers"));
  return std::move(t.response);
}

boost::asio::awaitable<Result<HttpResponse, FetchError>> HttpClient::send(HttpRequest request) const {
  // Keeps the client alive while the coroutine is suspended; it throws unless a shared_ptr owns
  // the client, as build arranges.
  auto self = shared_from_this();
  TransferSlot slot;
  if (gate_) {
    // Without a wait of its own, the time in the queue is part of the
    // request's limit.
    const auto entered_at = std::chrono::steady_clock::now();
    const auto deadline = entered_at + request.slot_wait.value_or(request.timeout);
    // Named: g++ 12 mishandles aggregate temporaries inside co_await expressions.
    TransferParty party{request.kind, origin_key(request.url), request.requester};
    auto entered = co_await gate_->enter(std::move(party), deadline, request.cancel);
    if (!entered) co_return err(fetch_error_of(entered.error()));
    slot = std::move(*entered);
    // Time spent queueing comes off the request's limit: 20000 ms after a 3000 ms wait leaves
    // 17000. With slot_wait set, the transfer keeps its full time-out.
    if (!request.slot_wait) {
      const auto waited = std::chrono::steady_clock::now() - entered_at;
      request.timeout -= std::chrono::duration_cast<std::chrono::milliseconds>(waited);
      if (request.timeout.count() <= 0) co_return err(FetchError::upstream(refusal_text(TransferRefusal::TimedOut)));
    }
  }
  std::optional<Result<HttpResponse, SendError>> out;
  // This frame stays suspended until the spawned coroutine is done, so the lambda may use request
  // and out by reference, and out is filled before the next line reads it.
  co_await boost::asio::co_spawn(
      blocking_, [&]() -> boost::asio::awaitable<void> {
        out.emplace(self->send_blocking(request));
        co_return;
      },
      boost::asio::use_awaitable);
  if (!*out) co_return err(classify_fetch_error(out->error()));
  co_return std::move(out->value());
}

Result<NetGuard, FetchError> build_net_guard(boost::asio::any_io_executor blocking,
                                             std::shared_ptr<const NameLookup> lookup,
                                             std::shared_ptr<TransferGate> gate) {
  NetGuard guard;
  // Both clients get the same lookup and gate, so the gate counts their transfers together. If
  // either can't be built, no NetGuard is returned.
  for (bool allow : {false, true}) {
    auto client = HttpClient::build(allow, blocking, lookup, gate);
    if (!client) return err(std::move(client).error());
    guard.clients[allow ? 1 : 0] = std::move(*client);
  }
  return guard;
}

}  // namespace corvanta::net_guard
