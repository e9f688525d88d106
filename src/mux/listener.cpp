/*
 * Opens a listening socket and turns accepted connections into Connection coroutines on the pool's
 * threads. bind_listener yields the acceptor and spawn_mux wraps it in a ListenerState, which the
 * accept loop and the returned MuxHandle share. For each socket the loop asks the limiter for
 * admission, then hands socket, guard and shared settings to the connection. Stopping sets an
 * atomic flag, closes the acceptor on the strand and has the registry close its connections.
 */
#include "mux/listener.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>

#include "mux/connection.hpp"
#include "mux/tls_context.hpp"
#include "net_guard/address.hpp"

namespace corvanta::mux {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// The acceptor lives on the server's runtime of several threads; the accept
// loop and the stop's close run on one strand of it, since an acceptor must
// not be used from two threads at once (a close racing the loop's own close
// at its end crashed the stop).
class ListenerState : public std::enable_shared_from_this<ListenerState> {
 public:
  // The strand is built from the member acceptor_, since the parameter is already moved from;
  // acceptor_ must therefore stay declared before strand_.
  ListenerState(tcp::acceptor acceptor, IoPool& pool)
      : acceptor_(std::move(acceptor)), strand_(asio::make_strand(acceptor_.get_executor())), pool_(pool) {}

  asio::awaitable<void> accept_loop();
  void stop() {
    // The exchange lets only the first caller through, so repeated or concurrent stops do nothing
    // more.
    if (stopped_.exchange(true)) return;
    auto self = shared_from_this();
    asio::post(strand_, [self] {
      error_code ec;
      self->acceptor_.close(ec);
    });
    shared_->registry->close_all();
  }

  tcp::acceptor acceptor_;
  asio::strand<tcp::acceptor::executor_type> strand_;
  // Held by reference: the pool must outlive the accept loop.
  IoPool& pool_;
  // The constructor leaves this and limiter_ null; spawn_mux fills both before starting the loop,
  // which uses them unchecked.
  std::shared_ptr<MuxShared> shared_;
  std::shared_ptr<PeerLimiter> limiter_;
  std::atomic<bool> stopped_{false};
};

asio::awaitable<void> ListenerState::accept_loop() {
  // Kept in the coroutine frame so the state survives while the loop is suspended, even if the
  // handle is gone.
  auto self = shared_from_this();
  asio::steady_timer pause(acceptor_.get_executor());
  while (!stopped_) {
    error_code ec;
    tcp::endpoint peer;
    auto& ctx = pool_.next();
    // The new socket is bound to the pool context picked here, while the loop itself stays on the
    // strand.
    tcp::socket sock = co_await acceptor_.async_accept(ctx, peer, ec_token(ec));
    // Tested before ec, because closing the acceptor makes a pending accept fail and that should
    // end the loop, not start a pause.
    if (stopped_) break;
    if (ec) {
      // Keeps a lasting accept error from spinning the loop. A stop during the pause is noticed
      // when the 50 ms are over.
      pause.expires_after(std::chrono::milliseconds(50));
      co_await pause.async_wait(ec_token(ec));
      continue;
    }
    sock.set_option(tcp::no_delay(true), ec);
    // Overwrites the result of set_option, so the check below concerns the local address alone; if
    // it is unknown, the limiter gets an empty optional.
    tcp::endpoint local = sock.local_endpoint(ec);
    peer = tcp::endpoint(canonical_address(peer.address()), peer.port());
    std::optional<asio::ip::address> local_addr;
    if (!ec) {
      local = tcp::endpoint(canonical_address(local.address()), local.port());
      local_addr = local.address();
    }
    auto guard = limiter_->admit(peer.address(), local_addr);
    if (!guard) {
      sock.close(ec);  // refused: closed without a byte sent
      continue;
    }
    auto conn = std::make_shared<Connection>(std::move(sock), peer, local, std::move(*guard),
                                             shared_);
    // Fetched in its own statement because the order of evaluating call arguments is unspecified:
    // inside the co_spawn call, conn could already be moved from.
    auto ex = conn->socket().get_executor();
    asio::co_spawn(ex, Connection::run(std::move(conn)), asio::detached);
  }
  error_code ec;
  acceptor_.close(ec);
}

std::shared_ptr<DynamicCertResolver> MuxHandle::certs() const { return state_->shared_->certs; }
void MuxHandle::stop() const { state_->stop(); }
std::size_t MuxHandle::open_connections() const { return state_->shared_->registry->size(); }
const std::shared_ptr<PeerLimiter>& MuxHandle::limiter() const { return state_->limiter_; }

Result<MuxHandle, std::string> spawn_mux(tcp::acceptor listener, std::uint16_t port,
                                         Handler router,
                                         std::shared_ptr<DynamicCertResolver> certs, IoPool& pool,
                                         MuxOptions options) {
  // A null resolver is replaced by a fresh one, which the caller can reach through
  // MuxHandle::certs.
  if (!certs) certs = std::make_shared<DynamicCertResolver>();
  auto tls = make_tls_context(certs);
  if (!tls.ok()) return err(tls.error());
  auto shared = std::make_shared<MuxShared>();
  shared->handler = std::move(router);
  shared->tls = std::move(*tls);
  shared->certs = certs;
  shared->durations = options.durations;
  shared->registry = std::make_shared<ConnRegistry>();

  auto state = std::make_shared<ListenerState>(std::move(listener), pool);
  state->shared_ = shared;
  if (!options.lan_test) options.lan_test = net_guard::is_lan_peer;
  state->limiter_ = PeerLimiter::create(std::move(options.lan_test), options.limits);
  asio::co_spawn(state->strand_, state->accept_loop(), asio::detached);
  MuxHandle h;
  h.state_ = std::move(state);
  h.port_ = port;
  return h;
}

Result<tcp::acceptor, std::string> bind_listener(asio::io_context& ctx, const std::string& host,
                                                 std::uint16_t port) {
  error_code ec;
  // Accepts only a literal IP address; a name such as "localhost" is not resolved and gives the
  // error below.
  auto addr = asio::ip::make_address(host, ec);
  if (ec) return err("invalid listen address " + host + ": " + ec.message());
  tcp::endpoint ep(addr, port);
  tcp::acceptor acc(ctx);
  acc.open(ep.protocol(), ec);
  // Each step runs only if the ones before succeeded, so ec still holds the first failure for the
  // message. Address reuse has to be set before bind to have an effect on it.
  if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return err("bind " + host + ":" + std::to_string(port) + ": " + ec.message());
  return acc;
}

}  // namespace corvanta::mux
