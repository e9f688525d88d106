// One request through the real listener over loopback.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "http/router_test_support.hpp"
#include "mux/listener.hpp"
#include "router/build_router.hpp"

namespace corvanta::router {
namespace {

// Builds the router from in-memory inputs, serves it on a one-thread pool, and checks the raw
// reply bytes read by a plain blocking socket, so the status line, headers and body are tested as
// sent.
TEST(RouterLoopback, ServesEchoThroughTheListener) {
  router_test::Runtime rt;
  router_test::TempDb db(rt.executor());
  AppStateInputs inputs{ServerConfig{}, db.db(), nullptr, "secret", {}, nullptr, 0, nullptr, {}, {}};
  auto app = new_app_state(std::move(inputs));
  ASSERT_TRUE(app) << app.error();
  RouterInputs in;
  in.app = *app;
  in.machine = std::optional<std::string>();
  mux::Handler router = build_router(std::move(in));

  mux::IoPool pool(1);
  // Port 0 lets the OS pick a free port; the number must be read back before the acceptor is moved
  // into spawn_mux.
  auto acceptor = mux::bind_listener(pool.at(0), "127.0.0.1", 0);
  ASSERT_TRUE(acceptor) << acceptor.error();
  std::uint16_t port = acceptor->local_endpoint().port();
  auto handle = mux::spawn_mux(std::move(*acceptor), port, router,
                               std::make_shared<mux::DynamicCertResolver>(), pool);
  ASSERT_TRUE(handle) << handle.error();

  boost::asio::io_context io;
  boost::asio::ip::tcp::socket sock(io);
  sock.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  // The read loop below ends only on an error code, normally end of file, so it relies on the
  // server closing after this reply.
  std::string request = "GET /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  boost::asio::write(sock, boost::asio::buffer(request));
  std::string reply;
  boost::system::error_code ec;
  char buf[4096];
  for (;;) {
    std::size_t n = sock.read_some(boost::asio::buffer(buf), ec);
    reply.append(buf, n);
    if (ec) break;
  }
  handle->stop();
  pool.stop();
  // rfind with position 0 can match only at the start, making this a prefix test.
  EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
  EXPECT_NE(reply.find("Access-Control-Allow-Origin: *"), std::string::npos) << reply;
  // The blank line ties the match to the start of the body.
  EXPECT_NE(reply.find("\r\n\r\ncorvanta 0.1.8"), std::string::npos) << reply;
}

}  // namespace
}  // namespace corvanta::router
