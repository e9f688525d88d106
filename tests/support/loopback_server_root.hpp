#pragma once
// The setting of a server a test runs in its own process: a scratch directory
// with an empty trackers file, the engine's environment with no DHT, no port
// mapping and loopback peers only, and a ServerConfig on free loopback ports.
#include <utility>  // before Asio (g++ 12)

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "config/server_config.hpp"

namespace cv::test_support {

// A port that was free a moment ago (TCP and UDP, as the engine's peer port needs both).
inline std::uint16_t free_tcp_udp_port() {
  namespace asio = boost::asio;
  asio::io_context io;
  for (;;) {
    asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    const std::uint16_t port = a.local_endpoint().port();
    boost::system::error_code ec;
    asio::ip::udp::socket u(io);
    u.open(asio::ip::udp::v4(), ec);
    if (!ec) u.bind({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (!ec) return port;
  }
}

class LoopbackServerRoot {
 public:
  // The directory is named after `kind` ("cv-<kind>-<random>") and removed
  // with this object; the engine's variables stay set for the process.
  explicit LoopbackServerRoot(const std::string& kind) {
    std::random_device rd;
    root_ = std::filesystem::temp_directory_path() / ("cv-" + kind + "-" + std::to_string(rd()));
    std::filesystem::create_directories(root_);
    std::ofstream(root_ / "trackers.txt") << "# no trackers: loopback swarms only\n";
    // The engine reads these itself.
    ::setenv("ENGINE_DHT", "0", 1);
    ::setenv("CORVANTA_UPNP", "0", 1);
    ::setenv("ENGINE_PEER_LISTEN", "127.0.0.1", 1);
    ::setenv("ENGINE_TRACKERS_FILE", (root_ / "trackers.txt").c_str(), 1);
  }
  ~LoopbackServerRoot() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  LoopbackServerRoot(const LoopbackServerRoot&) = delete;
  LoopbackServerRoot& operator=(const LoopbackServerRoot&) = delete;

  const std::filesystem::path& path() const { return root_; }

  // Loopback on `port` with a fresh peer port, the data and the database
  // under the directory, a 256 MiB budget and no coordinator.
  corvanta::ServerConfig config(std::uint16_t port = free_tcp_udp_port()) const {
    corvanta::ServerConfig c;
    c.host = "127.0.0.1";
    c.port = port;
    c.peer_port = free_tcp_udp_port();
    c.data_dir = root_ / "data";
    c.db_path = c.data_dir / "corvanta.sqlite";
    c.mem_total_mb = 256;
    c.coordinator_url = std::nullopt;
    return c;
  }

 private:
  std::filesystem::path root_;
};

}  // namespace cv::test_support
