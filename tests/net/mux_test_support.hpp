#pragma once
// Helpers of the listener tests: a server on a loopback port, certificates
// made at test time, a curl runner, raw TCP and TLS clients, and waiting on
// conditions with a generous bound.
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mux/listener.hpp"

namespace corvanta::mux::test {

// Polls cond until it holds or the bound passes; the bound only keeps a
// broken build from hanging and is not part of any assertion.
bool wait_for(const std::function<bool()>& cond,
              std::chrono::milliseconds bound = std::chrono::seconds(20));

struct TestCert {
  std::string cert_pem;
  std::string key_pem;
};
enum class CertKey { EcP256, Rsa2048 };
// A self-signed certificate for the given common name.
TestCert make_cert(const std::string& common_name, CertKey kind = CertKey::EcP256);
// An X25519 private key in PKCS#8 PEM: a key that cannot sign.
std::string make_x25519_key_pem();

class TestServer {
 public:
  explicit TestServer(Handler handler, MuxOptions options = {},
                      std::shared_ptr<DynamicCertResolver> certs = nullptr);
  ~TestServer();
  std::uint16_t port() const { return handle_->port(); }
  const MuxHandle& handle() const { return *handle_; }
  std::string url(const std::string& path, bool tls = false) const;

 private:
  IoPool pool_{2};
  std::optional<MuxHandle> handle_;
};

// Answers every request 200 "served", counting them in `hits`.
Handler counting_handler(std::shared_ptr<std::atomic<int>> hits);

struct CurlResult {
  int exit_code = -1;
  std::string out;
};
// Runs a program with the given arguments (no shell), capturing its output.
CurlResult run_program(std::vector<std::string> argv);
// curl -sS --max-time 30 with the given arguments.
CurlResult run_curl(const std::vector<std::string>& args);

// A blocking loopback TCP client with a receive bound.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port, int rcvbuf = 0);
  void send(const std::string& bytes);
  // Up to max bytes; empty at end of stream or error.
  std::string read_some(std::size_t max = 65536);
  // Everything until the peer closes (or the bound passes).
  std::string read_until_close();
  // Reads until the text holds `needle`.
  std::string read_until(const std::string& needle);
  bool closed_by_peer();  // waits for EOF/reset
  void close();
  boost::asio::ip::tcp::socket& socket() { return sock_; }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket sock_{io_};
};

// Resident memory of this process (VmRSS), in bytes.
std::size_t resident_bytes();

// What a client flooding one request saw: the answer it read, the bytes it
// got out, whether the server closed, and the highest resident memory of
// this process (which runs the server) seen while it sent.
struct FloodResult {
  std::string response;
  std::uint64_t sent = 0;
  bool closed_by_server = false;
  std::size_t peak_resident = 0;
};
// Sends `head`, then `block` over and over up to max_bytes in all, reading
// what comes back meanwhile; stops when the server closes, at max_bytes or
// after a generous time bound.
FloodResult flood(std::uint16_t port, const std::string& head, const std::string& block,
                  std::uint64_t max_bytes);

struct TlsProbe {
  bool handshake_ok = false;
  std::string common_name;  // of the server certificate
  std::string alpn;
  std::string version;      // e.g. "TLSv1.3"
  std::string cipher;       // OpenSSL's name of the suite agreed
  std::string response;     // to one GET / over HTTP/1.1, when asked
};
// `setup` narrows what the client offers (versions, suites) before it connects.
TlsProbe tls_probe(std::uint16_t port, const std::string& sni, const std::string& alpn,
                   bool send_request = false, const std::function<void(SSL_CTX*)>& setup = {});

}  // namespace corvanta::mux::test
