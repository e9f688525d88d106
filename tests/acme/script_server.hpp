#pragma once
// A loopback HTTP/1.1 server for the certificate tests, plain or TLS: every
// request goes to one handler, one request per connection. Used as the
// scripted fake CA and as the coordinator stand-in.
#include <utility>  // before Asio (g++ 12)

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace cv::acme_test {

struct Request {
  std::string method;
  std::string target;  // path and query
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

using Handler = std::function<Response(const Request&)>;

// PEM texts of the server's certificate chain and key, for TLS.
struct TlsIdentity {
  std::string cert_pem;
  std::string key_pem;
};

class ScriptServer {
 public:
  explicit ScriptServer(Handler handler, std::optional<TlsIdentity> tls = std::nullopt);
  ~ScriptServer();
  ScriptServer(const ScriptServer&) = delete;
  ScriptServer& operator=(const ScriptServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http(s)://127.0.0.1:<port>" + path
  std::string url(const std::string& path) const;
  // Every request so far, in order.
  std::vector<Request> requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

// A CA of its own and a server certificate it signs for 127.0.0.1 and
// localhost, made with OpenSSL for the test.
struct TestPki {
  std::string ca_cert_pem;
  TlsIdentity server;
};
TestPki make_test_pki();

}  // namespace cv::acme_test
