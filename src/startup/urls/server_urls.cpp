/*
 * Turns what is known about the certificate, port, addresses and settings into an ordered list of
 * URLs for clients. Facts are built in two steps: base_url_facts comes first, and
 * add_direct_tls_facts then fills only what the first left open. compute_server_urls tests the
 * public URL over TCP when there is one, and hands the result to assemble_server_urls, which does
 * the ordering without any network access. The functions share no state, so each call works from
 * the facts it is given.
 */
#include "startup/urls/server_urls.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <memory>

#include "lib/white_space.hpp"
#include "net_guard/address.hpp"

namespace corvanta::urls {

namespace asio = boost::asio;

namespace {

// Bounds the connection test when the caller passes no probe, so an address that never answers
// delays the URL set by roughly this long.
constexpr std::chrono::milliseconds kReachabilityLimit{800};

// An IPv4 address sits in the first four entries of `bytes`; detect_lan_ipv4 fills it the same
// way.
asio::ip::address to_asio(const IpAddress& ip) {
  if (ip.family == IpAddress::Family::v4) {
    asio::ip::address_v4::bytes_type b;
    std::copy_n(ip.bytes.begin(), 4, b.begin());
    return asio::ip::address_v4(b);
  }
  asio::ip::address_v6::bytes_type b;
  std::copy_n(ip.bytes.begin(), 16, b.begin());
  return asio::ip::address_v6(b);
}

// IPv6 text needs brackets in a URL, or its colons would run into the port: "[fe80::1]:8080".
std::string host_text(const IpAddress& ip) {
  return ip.family == IpAddress::Family::v6 ? "[" + ip.text() + "]" : ip.text();
}

bool contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// The mask keeps the upper half of the second byte, so 172.16 to 172.31 match (31 & 0xf0 is 16)
// while 172.32 does not (32 & 0xf0 is 32).
bool is_private_v4(const asio::ip::address_v4& a) {
  auto b = a.to_bytes();
  return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
}

}  // namespace

// Looks up the LAN address anew on each call, so facts built after a network change carry the new
// one.
UrlFacts base_url_facts(const ServerConfig& config, const CorvantaSettings& settings,
                        bool has_certificate, std::uint16_t port) {
  UrlFacts f;
  f.has_certificate = has_certificate;
  f.port = port;
  f.public_address = config.public_ip;
  f.public_address_expected = config.public_ip.has_value();
  f.lan_addresses = detect_lan_ipv4();
  f.network_mode = settings.networkMode;
  f.custom_url = settings.customUrl;
  return f;
}

// The expected flag is only ever raised here: an unfinished attempt leaves the value set from the
// configuration as it was.
void add_direct_tls_facts(UrlFacts& facts, DirectHostNamer direct_host,
                          const std::optional<IpAddress>& learnt_address, bool attempt_finished) {
  facts.direct_host = std::move(direct_host);
  if (!facts.public_address) facts.public_address = learnt_address;
  if (attempt_finished) facts.public_address_expected = true;
}

// For example, "https" with 443 gives "", while "http" with 443 gives ":443". Any scheme other
// than exactly "https" is treated as http.
std::string port_suffix(std::string_view scheme, std::uint16_t port) {
  std::uint16_t standard = scheme == "https" ? 443 : 80;
  return port == standard ? std::string() : ":" + std::to_string(port);
}

std::vector<std::string> lan_urls(const UrlFacts& facts) {
  std::vector<std::string> out;
  // The namer is checked first because calling an empty std::function throws.
  if (facts.has_certificate && facts.direct_host) {
    for (const auto& ip : facts.lan_addresses)
      if (auto name = facts.direct_host(ip))
        out.push_back("https://" + *name + port_suffix("https", facts.port));
  }
  for (const auto& ip : facts.lan_addresses)
    out.push_back("http://" + host_text(ip) + port_suffix("http", facts.port));
  return out;
}

std::optional<std::string> public_https_url(const UrlFacts& facts) {
  if (!facts.has_certificate || !facts.public_address || !facts.direct_host) return std::nullopt;
  // A configured address that counts as a LAN peer gives no public URL, which in turn keeps
  // pair_urls empty.
  if (net_guard::is_lan_peer(to_asio(*facts.public_address), std::nullopt)) return std::nullopt;
  auto name = facts.direct_host(*facts.public_address);
  if (!name) return std::nullopt;
  return "https://" + *name + port_suffix("https", facts.port);
}

// With public URL P and local URLs https L and http L, a reachable P gives urls P, https L, http
// L; an unreachable one gives https L, http L, P. In both cases pair_urls is P, https L. Without
// P, pair_urls stays empty even if https LAN URLs exist.
ServerUrlSet assemble_server_urls(const UrlFacts& facts, bool reachable) {
  ServerUrlSet set;
  std::vector<std::string> local = lan_urls(facts);
  set.public_https_url = public_https_url(facts);
  set.public_address_expected = facts.public_address_expected;

  if (set.public_https_url) {
    const std::string& pub = *set.public_https_url;
    set.pair_urls.push_back(pub);
    for (const auto& u : local)
      if (u.starts_with("https://") && u != pub && !contains(set.pair_urls, u))
        set.pair_urls.push_back(u);
    // P is left out here because it is added at one end just below; otherwise it could appear
    // twice.
    for (const auto& u : local)
      if (u != pub) set.urls.push_back(u);
    // An unreachable public URL goes last: clients try the local ones first.
    if (reachable || set.urls.empty())
      set.urls.insert(set.urls.begin(), pub);
    else
      set.urls.push_back(pub);
  } else {
    set.urls = std::move(local);
  }

  // Runs last, so the custom URL ends up ahead of even a reachable public one. It joins `urls`
  // only, not pair_urls.
  if (trim_white_space(facts.network_mode) == "custom") {
    std::string custom(trim_white_space(facts.custom_url));
    while (!custom.empty() && custom.back() == '/') custom.pop_back();
    if (custom.starts_with("https://") && !contains(set.urls, custom))
      set.urls.insert(set.urls.begin(), custom);
  }
  return set;
}

asio::awaitable<ServerUrlSet> compute_server_urls(UrlFacts facts, ReachabilityProbe probe) {
  bool reachable = false;
  // A public URL exists only when public_address is set, so the dereferences below hold. Without
  // one, `reachable` stays false and has no effect on the order.
  if (public_https_url(facts)) {
    if (probe)
      reachable = co_await probe(*facts.public_address, facts.port);
    else
      reachable = co_await accepts_connection(*facts.public_address, facts.port, kReachabilityLimit);
  }
  co_return assemble_server_urls(facts, reachable);
}

asio::awaitable<bool> accepts_connection(const IpAddress& address, std::uint16_t port,
                                         std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(ex);
  asio::ip::tcp::endpoint target(to_asio(address), port);
  // Socket and timer live on one strand, so the timer may close the socket
  // while the connect is under way.
  co_return co_await asio::co_spawn(
      strand,
      [target, limit]() -> asio::awaitable<bool> {
        auto ex = co_await asio::this_coro::executor;
        // Socket, timer and flag are shared because the wait handler may still run after this
        // coroutine has returned.
        auto socket = std::make_shared<asio::ip::tcp::socket>(ex);
        auto timer = std::make_shared<asio::steady_timer>(ex, limit);
        auto timed_out = std::make_shared<bool>(false);
        timer->async_wait([socket, timed_out](boost::system::error_code ec) {
          // Cancelling the timer also runs this handler, with an error; the socket is then left
          // alone.
          if (ec) return;
          *timed_out = true;
          boost::system::error_code ignored;
          socket->close(ignored);
        });
        boost::system::error_code ec;
        // A refused or aborted connect lands in `ec` instead of being thrown, so it ends as a
        // plain false.
        co_await socket->async_connect(target, asio::redirect_error(asio::use_awaitable, ec));
        timer->cancel();
        boost::system::error_code ignored;
        socket->close(ignored);
        // The flag is tested too, because the timer may fire after the connect succeeded but
        // before this coroutine resumes; that counts as too late.
        co_return !ec && !*timed_out;
      },
      asio::use_awaitable);
}

std::vector<IpAddress> detect_lan_ipv4() {
  try {
    asio::io_context io;
    asio::ip::udp::socket socket(io);
    boost::system::error_code ec;
    socket.open(asio::ip::udp::v4(), ec);
    if (ec) return {};
    socket.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0), ec);
    if (ec) return {};
    // Connecting a datagram socket only picks the route; nothing is sent.
    socket.connect(
        asio::ip::udp::endpoint(asio::ip::make_address_v4("192.0.2.1"), 80), ec);
    if (ec) return {};
    auto local = socket.local_endpoint(ec);
    if (ec || !local.address().is_v4()) return {};
    auto v4 = local.address().to_v4();
    // A machine whose outbound interface has a public address gets an empty list.
    if (!is_private_v4(v4)) return {};
    IpAddress ip;
    ip.family = IpAddress::Family::v4;
    auto b = v4.to_bytes();
    std::copy(b.begin(), b.end(), ip.bytes.begin());
    return {ip};
  } catch (const std::exception&) {
    // The error codes above don't cover everything: constructing the io_context, for instance, can
    // throw.
    return {};
  }
}

}  // namespace corvanta::urls
