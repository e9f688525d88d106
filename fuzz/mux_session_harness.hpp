#pragma once
// One connection of the listener over a socket pair: the fuzz input is what
// the client sends; the client then ends its side and reads until the server
// closes. A tiny route table reads bodies, streams an answer and waits for a
// vanished client. A session still running once the client is done is closed
// and must end; one that does not end is a hang.
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "mux/connection.hpp"

namespace corvanta::mux::fuzz {

namespace asio = boost::asio;
using namespace std::chrono_literals;

class CountdownProducer final : public BodyProducer {
 public:
  asio::awaitable<Result<std::string>> next(CancelSignal& gone) override {
    if (gone.cancelled() || left_ == 0) co_return std::string();
    --left_;
    co_return std::string(3000, 'x');
  }

 private:
  int left_ = 3;
};

inline asio::awaitable<Response> tiny_routes(Request req) {
  auto path = req.path();
  if (path == "/body") {
    auto body = co_await req.body.read_all(64 * 1024);
    if (!body) co_return Response::text(body.error().kind == BodyErrorKind::TooLarge ? 413 : 400, "bad body");
    co_return Response::text(200, std::to_string(body->size()));
  }
  if (path == "/chunks") {
    for (;;) {
      auto chunk = co_await req.body.next();
      if (!chunk) co_return Response::text(400, chunk.error().message);
      if (chunk->empty()) break;
    }
    co_return Response::stream(200, std::make_shared<CountdownProducer>());
  }
  if (path == "/wait") {
    // Until the client is gone (or the session closes the request).
    auto& gone = req.client_gone();
    asio::steady_timer t(co_await asio::this_coro::executor);
    while (!gone.cancelled()) {
      t.expires_after(1ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return Response::text(200, "late");
  }
  co_return Response::text(404, "none");
}

inline void run_session(std::string_view client_bytes) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
  asio::io_context io;
  asio::ip::tcp::socket server_side(io);
  server_side.assign(asio::ip::tcp::v4(), fds[0]);
  asio::local::stream_protocol::socket client(io);
  client.assign(asio::local::stream_protocol(), fds[1]);

  auto shared = std::make_shared<MuxShared>();
  shared->handler = tiny_routes;
  shared->certs = std::make_shared<DynamicCertResolver>();  // none: TLS is refused
  shared->registry = std::make_shared<ConnRegistry>();
  shared->durations = MuxDurations{.first_byte = 500ms,
                                   .header_read = 500ms,
                                   .idle = 500ms,
                                   .body_stall = 500ms,
                                   .h2_ping_interval = 500ms,
                                   .h2_ping_timeout = 500ms};
  const asio::ip::tcp::endpoint peer(asio::ip::make_address("127.0.0.1"), 50000);
  const asio::ip::tcp::endpoint local(asio::ip::make_address("127.0.0.1"), 8090);
  auto conn = std::make_shared<Connection>(std::move(server_side), peer, local, PeerLimitGuard(), shared);

  bool server_done = false;
  bool client_done = false;
  asio::co_spawn(io, Connection::run(conn), [&](std::exception_ptr) { server_done = true; });
  std::string input(client_bytes);
  auto client_task = [&]() -> asio::awaitable<void> {
    boost::system::error_code ec;
    co_await asio::async_write(client, asio::buffer(input), ec_token(ec));
    client.shutdown(asio::socket_base::shutdown_send, ec);
    std::array<char, 16384> sink;
    while (!ec) co_await client.async_read_some(asio::buffer(sink), ec_token(ec));
  };
  asio::co_spawn(io, client_task(), [&](std::exception_ptr) { client_done = true; });

  auto until = std::chrono::steady_clock::now() + 5s;
  while (!(server_done && client_done) && std::chrono::steady_clock::now() < until) io.run_for(10ms);
  if (!server_done) {
    // The client is done or stuck: end the connection as the stop signal would.
    asio::post(io, [conn] { conn->close(); });
    auto bound = std::chrono::steady_clock::now() + 5s;
    while (!server_done && std::chrono::steady_clock::now() < bound) io.run_for(10ms);
    if (!server_done) std::abort();  // a session that ignores its close
  }
  boost::system::error_code ec;
  client.close(ec);
  io.run_for(50ms);  // handlers of the client's close
  conn.reset();
}

}  // namespace corvanta::mux::fuzz
