/*
 * Runs one accepted connection from registration to close. run() registers it, starts the watchdog
 * beside serve(), and closes and unregisters it when serving ends; serve() peeks at the first byte
 * to tell TLS from plain, then picks HTTP/2 or HTTP/1.1. The two coroutines share the deadline,
 * the activity record and closed_, and close() is the common way out: it ends pending socket
 * operations and wakes the watchdog.
 */
#include "mux/connection.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <openssl/ssl.h>

#include <cstring>

namespace corvanta::mux {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using TlsStream = asio::ssl::stream<tcp::socket&>;

bool ConnRegistry::add(const std::shared_ptr<Connection>& c) {
  std::lock_guard lock(mu_);
  if (stopped_) return false;
  conns_.emplace(c.get(), c);
  return true;
}

void ConnRegistry::remove(Connection* c) {
  std::lock_guard lock(mu_);
  conns_.erase(c);
}

void ConnRegistry::close_all() {
  // Strong references are taken under the lock and the closes posted after it, because close() may
  // run only on the connection's own thread. A connection that comes later is refused by add() and
  // closed by run().
  std::vector<std::shared_ptr<Connection>> live;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    for (auto& [raw, weak] : conns_)
      if (auto c = weak.lock()) live.push_back(std::move(c));
  }
  for (auto& c : live) {
    auto ex = c->socket().get_executor();
    asio::post(ex, [c] { c->close(); });
  }
}

bool ConnRegistry::stopped() const {
  std::lock_guard lock(mu_);
  return stopped_;
}

std::size_t ConnRegistry::size() const {
  std::lock_guard lock(mu_);
  return conns_.size();
}

Connection::Connection(tcp::socket socket, tcp::endpoint peer, tcp::endpoint local,
                       PeerLimitGuard guard, std::shared_ptr<const MuxShared> shared)
    : socket_(std::move(socket)),
      peer_(peer),
      local_(local),
      guard_(std::move(guard)),
      shared_(std::move(shared)),
      activity_(std::make_shared<ConnActivity>(SteadyClock::now())),
      tick_timer_(socket_.get_executor()) {}

Connection::~Connection() = default;

void Connection::close() {
  if (closed_) return;
  closed_ = true;
  boost::system::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_both, ec);
  socket_.close(ec);
  tick_timer_.cancel();
  if (auto hook = std::move(close_hook_)) hook();
  tick_hook_ = nullptr;
}

void Connection::tag(Request& req) const {
  req.ext.insert(IsTls{is_tls_});
  req.ext.insert(PeerAddr{peer_});
  req.ext.insert(LocalAddr{local_});
}

asio::awaitable<void> Connection::run(std::shared_ptr<Connection> self) {
  if (!self->shared_->registry->add(self)) {
    self->close();
    co_return;
  }
  asio::co_spawn(self->socket_.get_executor(), self->watchdog(), asio::detached);
  try {
    co_await self->serve();
  } catch (const std::exception&) {
    // A handler that throws ends its connection only.
  }
  self->close();
  self->shared_->registry->remove(self.get());
}

asio::awaitable<void> Connection::watchdog() {
  auto self = shared_from_this();
  const auto& d = shared_->durations;
  const auto period = watchdog_period(d.idle);
  // Deadlines are noticed only at a tick: with the default idle time of 30000 ms the period is
  // 3750, so a first-byte limit of 10000 takes effect at the fourth check, around 11250 ms.
  for (;;) {
    if (closed_) co_return;
    auto now = SteadyClock::now();
    if ((deadline_ && now >= *deadline_) || activity_->is_idle(d.idle, now)) {
      close();
      co_return;
    }
    if (tick_hook_) tick_hook_(now);
    // Cancelling the timer ends only a wait already pending, so one begun after a close would keep
    // the connection alive for a whole period.
    if (closed_) co_return;
    boost::system::error_code ec;
    tick_timer_.expires_after(period);
    co_await tick_timer_.async_wait(ec_token(ec));
  }
}

namespace {

constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

}  // namespace

asio::awaitable<void> Connection::serve() {
  auto self = shared_from_this();
  boost::system::error_code ec;
  set_deadline(shared_->durations.first_byte);
  unsigned char first = 0;
  // Peeking leaves the byte in the socket, where the TLS handshake or the plain read below needs
  // to find it.
  co_await socket_.async_receive(asio::buffer(&first, 1), tcp::socket::message_peek,
                                 ec_token(ec));
  if (ec || closed_) co_return;

  if (first == 0x16) {
    if (!shared_->certs->has_certificate()) co_return;
    is_tls_ = true;
    TlsStream tls(socket_, *shared_->tls);
    co_await tls.async_handshake(asio::ssl::stream_base::server, ec_token(ec));
    if (ec || closed_) co_return;
    // The first-byte deadline is not renewed for the handshake, so it covers both and ends here.
    clear_deadline();
    const unsigned char* proto = nullptr;
    unsigned int len = 0;
    SSL_get0_alpn_selected(tls.native_handle(), &proto, &len);
    if (len == 2 && std::memcmp(proto, "h2", 2) == 0)
      co_await serve_http2(self, tls);
    else
      co_await serve_http1(self, tls);
    co_return;
  }

  // Plain: read until the bytes either start the HTTP/2 preface or cannot.
  set_deadline(shared_->durations.header_read);
  for (;;) {
    auto data = buffer_.data();
    std::string_view got(static_cast<const char*>(data.data()), data.size());
    std::size_t n = std::min(got.size(), kH2Preface.size());
    // An empty buffer matches trivially and leads to a read. GET differs at its first byte, while
    // POST needs two, since P also begins the preface. The bytes read stay in buffer_ for the
    // session.
    if (got.substr(0, n) != kH2Preface.substr(0, n)) break;
    if (n == kH2Preface.size()) {
      clear_deadline();
      co_await serve_http2(self, socket_);
      co_return;
    }
    std::size_t r = co_await socket_.async_read_some(buffer_.prepare(4096), ec_token(ec));
    if (ec || closed_) co_return;
    buffer_.commit(r);
  }
  co_await serve_http1(self, socket_);
}

}  // namespace corvanta::mux
