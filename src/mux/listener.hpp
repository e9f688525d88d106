#pragma once
// The one-port listener: accepts connections, admits them per peer, tells
// TLS from plain HTTP by the first byte, serves HTTP/1.1 or HTTP/2 on either,
// and hands every request, tagged with IsTls, PeerAddr and LocalAddr, to the
// one handler (the router).
#include <utility>

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <memory>
#include <string>

#include "lib/result.hpp"
#include "mux/activity.hpp"
#include "mux/cert_resolver.hpp"
#include "mux/http_message.hpp"
#include "mux/io_pool.hpp"
#include "mux/peer_limiter.hpp"

namespace corvanta::mux {

struct MuxOptions {
  MuxDurations durations;
  PeerLimits limits;
  // The local-network test of admission; net_guard's is_lan_peer when unset.
  LanTest lan_test;
};

class ListenerState;

// What spawn_mux hands back: the certificate holder, the stop signal and the
// bound port.
class MuxHandle {
 public:
  std::shared_ptr<DynamicCertResolver> certs() const;
  std::uint16_t port() const { return port_; }
  // Ends the accept loop and every open connection, even mid-response.
  void stop() const;
  std::size_t open_connections() const;
  const std::shared_ptr<PeerLimiter>& limiter() const;

 private:
  friend Result<MuxHandle, std::string> spawn_mux(boost::asio::ip::tcp::acceptor, std::uint16_t,
                                                  Handler, std::shared_ptr<DynamicCertResolver>,
                                                  IoPool&, MuxOptions);
  std::shared_ptr<ListenerState> state_;
  std::uint16_t port_ = 0;
};

// Starts serving on a bound, listening acceptor. The accept loop runs on the
// acceptor's executor, connections on the pool's threads; the pool must
// outlive the listener's work.
Result<MuxHandle, std::string> spawn_mux(boost::asio::ip::tcp::acceptor listener,
                                         std::uint16_t port, Handler router,
                                         std::shared_ptr<DynamicCertResolver> certs, IoPool& pool,
                                         MuxOptions options = {});

// A bound, listening acceptor on a literal address and port (0: any free).
Result<boost::asio::ip::tcp::acceptor, std::string> bind_listener(
    boost::asio::io_context& ctx, const std::string& host, std::uint16_t port);

}  // namespace corvanta::mux
