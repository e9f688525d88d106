#pragma once
// One accepted connection (internal to the listener): its socket, addresses,
// admission guard, activity record and the watchdog that enforces every
// deadline of the connection (first byte, handshake, header read, idle,
// body stall, HTTP/2 ping) from one periodic timer.
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "mux/activity.hpp"
#include "mux/cert_resolver.hpp"
#include "mux/http_message.hpp"
#include "mux/peer_limiter.hpp"

namespace corvanta::mux {

inline auto ec_token(boost::system::error_code& ec) {
  return boost::asio::redirect_error(boost::asio::use_awaitable, ec);
}

class Connection;

// HTTP/1.1 head limit; also the longest chunk-size line or trailer.
constexpr std::size_t kHeadLimit = 64 * 1024;
// Unparsed input one connection may hold: a head that nearly fills the limit
// and one read more. Every read goes through the parser before the next, so
// more means a bug; the buffer then throws and the connection ends.
constexpr std::size_t kConnBufferLimit = 128 * 1024;

// Every open connection, so that the stop signal can close them all.
class ConnRegistry {
 public:
  bool add(const std::shared_ptr<Connection>& c);  // false once stopped
  void remove(Connection* c);
  void close_all();  // marks stopped; closes each on its own thread
  bool stopped() const;
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  bool stopped_ = false;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> conns_;
};

// What every connection of one listener shares.
struct MuxShared {
  Handler handler;
  std::shared_ptr<boost::asio::ssl::context> tls;
  std::shared_ptr<DynamicCertResolver> certs;
  MuxDurations durations;
  std::shared_ptr<ConnRegistry> registry;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(boost::asio::ip::tcp::socket socket, boost::asio::ip::tcp::endpoint peer,
             boost::asio::ip::tcp::endpoint local, PeerLimitGuard guard,
             std::shared_ptr<const MuxShared> shared);
  ~Connection();

  boost::asio::ip::tcp::socket& socket() { return socket_; }
  const MuxShared& shared() const { return *shared_; }
  const std::shared_ptr<ConnActivity>& activity() const { return activity_; }
  const boost::asio::ip::tcp::endpoint& peer() const { return peer_; }
  const boost::asio::ip::tcp::endpoint& local() const { return local_; }
  bool is_tls() const { return is_tls_; }
  void set_tls(bool v) { is_tls_ = v; }
  boost::beast::flat_buffer& buffer() { return buffer_; }

  // Deadline of the current phase (first byte, handshake, header read).
  void set_deadline(std::chrono::milliseconds from_now) {
    deadline_ = SteadyClock::now() + from_now;
  }
  void clear_deadline() { deadline_.reset(); }
  // Extra per-tick check of the running session.
  void set_tick_hook(std::function<void(SteadyTime)> hook) { tick_hook_ = std::move(hook); }
  // Run once when the connection closes (cancel requests in flight).
  void set_close_hook(std::function<void()> hook) { close_hook_ = std::move(hook); }

  // Closes the socket; every pending operation ends. Connection thread only.
  void close();
  bool closed() const { return closed_; }

  // Adds the listener's extensions and the in-flight count to a request.
  void tag(Request& req) const;

  // The whole life of the connection: detection, TLS, HTTP serving.
  static boost::asio::awaitable<void> run(std::shared_ptr<Connection> self);

 private:
  boost::asio::awaitable<void> serve();
  boost::asio::awaitable<void> watchdog();

  boost::asio::ip::tcp::socket socket_;
  boost::asio::ip::tcp::endpoint peer_;
  boost::asio::ip::tcp::endpoint local_;
  PeerLimitGuard guard_;
  std::shared_ptr<const MuxShared> shared_;
  std::shared_ptr<ConnActivity> activity_;
  boost::asio::steady_timer tick_timer_;
  boost::beast::flat_buffer buffer_{kConnBufferLimit};
  std::optional<SteadyTime> deadline_;
  std::function<void(SteadyTime)> tick_hook_;
  std::function<void()> close_hook_;
  bool is_tls_ = false;
  bool closed_ = false;
};

// Writes all buffers, marking the connection busy while the write is
// pending. False when the write failed (the peer is gone).
template <class Stream, class Buffers>
boost::asio::awaitable<bool> write_marked(Connection& conn, Stream& stream, const Buffers& bufs) {
  boost::system::error_code ec;
  conn.activity()->set_busy(true, SteadyClock::now());
  co_await boost::asio::async_write(stream, bufs, ec_token(ec));
  conn.activity()->set_busy(false, SteadyClock::now());
  co_return !ec;
}

// Protocol sessions, for the plain socket and the TLS stream.
template <class Stream>
boost::asio::awaitable<void> serve_http1(std::shared_ptr<Connection> conn, Stream& stream);
template <class Stream>
boost::asio::awaitable<void> serve_http2(std::shared_ptr<Connection> conn, Stream& stream);

}  // namespace corvanta::mux
