// The tray's server thread with the real server, and the tray's texts; the
// Win32 shell itself runs under wine (scripts/tray-check).
#include <utility>  // before Asio (g++ 12)

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <thread>

#include "support/loopback_server_root.hpp"
#include "windows_tray/tray_link.hpp"
#include "windows_tray/tray_server.hpp"

namespace corvanta::tray {
namespace {

namespace asio = boost::asio;

TEST(TrayTexts, AddressToCopyPrefersHttpsThenHttpThenThePanel) {
  struct Case {
    std::vector<std::string> urls;
    std::string copied;
  };
  // The https address wins although it stands second, and the ftp one is passed over. With no
  // usable URL the loopback address is built from the port argument, 9001. The httpx row shows
  // that a scheme merely beginning with "http" doesn't count.
  const Case cases[] = {
      {{"http://192.168.1.20:8090/", "https://a.example.net:8090/"}, "https://a.example.net:8090/"},
      {{"ftp://x/", "http://192.168.1.20:8090/"}, "http://192.168.1.20:8090/"},
      {{}, "http://127.0.0.1:9001/"},
      {{"httpx://odd/"}, "http://127.0.0.1:9001/"},
  };
  for (const auto& c : cases) EXPECT_EQ(address_to_copy(c.urls, 9001), c.copied);
  EXPECT_EQ(start_failure_text(8090, "bind 0.0.0.0:8090: in use"),
            "Corvanta failed to start on port 8090:\nbind 0.0.0.0:8090: in use");
}

TEST(TrayChannels, ReadinessCarriesOneMessageAndClosesWithoutOne) {
  {
    auto [tx, rx] = readiness_channel();
    std::thread t([tx = std::move(tx)]() mutable {
      tx.send(ServerFailed{"first"});
      tx.send(ServerFailed{"second"});
    });
    auto got = rx.wait();
    t.join();
    ASSERT_TRUE(got);
    EXPECT_EQ(std::get<ServerFailed>(*got).error, "first");
  }
  {
    auto [tx, rx] = readiness_channel();
    // The callable dies with its thread, and the sender with it. The moved-from tx left in this
    // scope must not count as a live sender, or the wait below would hang.
    std::thread t([tx = std::move(tx)]() mutable { (void)tx; });
    t.join();
    EXPECT_FALSE(rx.wait());
  }
  {
    // A dropped stop sender counts as the stop message.
    auto [tx, rx] = stop_signal();
    { auto gone = std::move(tx); }
    rx.wait();
    EXPECT_TRUE(rx.stopped());
  }
}

using cv::test_support::free_tcp_udp_port;

class TrayServerThread : public ::testing::Test {
 protected:
  ServerConfig config(std::uint16_t port) const { return loopback_.config(port); }
  cv::test_support::LoopbackServerRoot loopback_{"tray"};
};

// The error_code overload turns a refused connection into false instead of an exception.
bool accepts(std::uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
}

TEST_F(TrayServerThread, ReportsReadyServesUntilStoppedThenEnds) {
  std::uint16_t port = free_tcp_udp_port();
  auto [ready_tx, ready_rx] = readiness_channel();
  auto [stop_tx, stop_rx] = stop_signal();
  // config(port) runs here on the test's thread, so the server thread gets a finished value. The
  // lambda is mutable because its captures are moved on.
  std::thread server([c = config(port), tx = std::move(ready_tx), rx = std::move(stop_rx)]() mutable {
    tray_server_thread(std::move(c), std::move(tx), std::move(rx));
  });
  auto message = ready_rx.wait();
  ASSERT_TRUE(message);
  auto* ready = std::get_if<ServerReady>(&*message);
  ASSERT_NE(ready, nullptr) << std::get<ServerFailed>(*message).error;
  EXPECT_EQ(ready->port, port);
  ASSERT_TRUE(ready->urls);
  EXPECT_TRUE(accepts(port));
  stop_tx.send();
  server.join();  // shutdown ran on the thread's own runtime
  // Checked only after the join, so a refused connection shows that the listener is gone and not
  // merely closing.
  EXPECT_FALSE(accepts(port));
}

TEST_F(TrayServerThread, ReportsAStartFailureWithItsText) {
  asio::io_context io;
  // Port 0 lets the system choose. The acceptor stays open to the end of the test, so the server
  // finds the port taken.
  asio::ip::tcp::acceptor taken(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::uint16_t port = taken.local_endpoint().port();
  auto [ready_tx, ready_rx] = readiness_channel();
  // stop_tx must stay alive unsent, since a dropped sender counts as a stop. The join below
  // therefore returns only if the thread ends by itself after the failure.
  auto [stop_tx, stop_rx] = stop_signal();
  std::thread server([c = config(port), tx = std::move(ready_tx), rx = std::move(stop_rx)]() mutable {
    tray_server_thread(std::move(c), std::move(tx), std::move(rx));
  });
  auto message = ready_rx.wait();
  server.join();
  ASSERT_TRUE(message);
  auto* failed = std::get_if<ServerFailed>(&*message);
  ASSERT_NE(failed, nullptr);
  // rfind with position 0 is a prefix test: it gives 0 only when the text starts with "bind ".
  EXPECT_EQ(failed->error.rfind("bind ", 0), 0u) << failed->error;
}

}  // namespace
}  // namespace corvanta::tray
