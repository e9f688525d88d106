// The real server against Debian's pebble on loopback: pebble-challtestsrv
// is pebble's DNS, a coordinator stand-in of this test (HTTPS, signed by a
// CA of the test trusted through SSL_CERT_FILE) binds the account with EAB
// and publishes the dns-01 values into challtestsrv. The server gets its
// wildcard certificate, serves it, renews it without a restart, and keeps
// serving the old one with back-off while pebble refuses.
#include <utility>  // before Asio (g++ 12)

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "acme/acme_test_support.hpp"
#include "acme/cert_checks.hpp"
#include "acme/cert_files.hpp"
#include "acme/crypto.hpp"
#include "acme/node_identity.hpp"
#include "acme/renew.hpp"
#include "acme/script_server.hpp"
#include "support/http_client.hpp"
#include "support/seed_session.hpp"
#include "support/server_process.hpp"
#include "lib/white_space.hpp"

namespace corvanta::acme {
namespace {

using namespace cv::acme_test;
using namespace std::chrono_literals;
using nlohmann::json;
namespace ts = cv::test_support;

const std::string kDomain = "direct.test";
const std::string kEabKid = "kid-1";
const std::string kEabKey = base64url("pebble's MAC key for the certificate test, 48 bytes");

bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Waits (checking every 50 ms) until `done` holds; false after `limit`.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

std::string first_pem_block(const std::string& text) {
  const auto begin = text.find("-----BEGIN CERTIFICATE-----");
  const std::string end_mark = "-----END CERTIFICATE-----";
  const auto end = text.find(end_mark, begin);
  if (begin == std::string::npos || end == std::string::npos) return {};
  return text.substr(begin, end + end_mark.size() - begin);
}

std::size_t pem_blocks_in(const std::string& text) {
  std::size_t n = 0;
  for (auto at = text.find("-----BEGIN CERTIFICATE-----"); at != std::string::npos;
       at = text.find("-----BEGIN CERTIFICATE-----", at + 1))
    ++n;
  return n;
}

// pebble-challtestsrv and pebble on free loopback ports, stopped at the end.
class Pebble {
 public:
  explicit Pebble(const fs::path& dir, const TestPki& pki) {
    dns_port_ = ts::free_loopback_port();
    management_port_ = ts::free_loopback_port();
    acme_port_ = ts::free_loopback_port();
    pebble_management_port_ = ts::free_loopback_port();
    const auto env = ts::current_environment();
    challtest_ = std::make_unique<ts::ChildProcess>(
        std::vector<std::string>{"pebble-challtestsrv", "-dns01", "127.0.0.1:" + std::to_string(dns_port_),
                                 "-management", "127.0.0.1:" + std::to_string(management_port_), "-http01", "",
                                 "-https01", "", "-tlsalpn01", "", "-defaultIPv6", ""},
        env, (dir / "challtestsrv.log").string());
    put(dir / "pebble-cert.pem", pki.server.cert_pem);
    put(dir / "pebble-key.pem", pki.server.key_pem);
    const json config{{"pebble",
                       {{"listenAddress", "127.0.0.1:" + std::to_string(acme_port_)},
                        {"managementListenAddress", "127.0.0.1:" + std::to_string(pebble_management_port_)},
                        {"certificate", (dir / "pebble-cert.pem").string()},
                        {"privateKey", (dir / "pebble-key.pem").string()},
                        {"httpPort", ts::free_loopback_port()},
                        {"tlsPort", ts::free_loopback_port()},
                        {"ocspResponderURL", ""},
                        {"externalAccountBindingRequired", true},
                        {"externalAccountMACKeys", {{kEabKid, kEabKey}}}}}};
    put(dir / "pebble.json", config.dump(2));
    auto pebble_env = env;
    pebble_env["PEBBLE_VA_NOSLEEP"] = "1";
    pebble_env["PEBBLE_AUTHZREUSE"] = "0";  // every order is validated anew
    pebble_ = std::make_unique<ts::ChildProcess>(
        std::vector<std::string>{"pebble", "-config", (dir / "pebble.json").string(), "-dnsserver",
                                 "127.0.0.1:" + std::to_string(dns_port_)},
        pebble_env, (dir / "pebble.log").string());
    ready_ = wait_until([&] { return accepts(management_port_) && accepts(acme_port_); }, 30s);
  }
  ~Pebble() {
    if (pebble_) pebble_->stop(SIGTERM, 5000ms);
    if (challtest_) challtest_->stop(SIGTERM, 5000ms);
  }

  bool ready() const { return ready_; }
  std::string directory_url() const { return "https://127.0.0.1:" + std::to_string(acme_port_) + "/dir"; }
  std::string management(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(management_port_) + path;
  }
  std::string logs() const { return pebble_->stderr_text() + challtest_->stderr_text(); }

 private:
  int dns_port_ = 0, management_port_ = 0, acme_port_ = 0, pebble_management_port_ = 0;
  std::unique_ptr<ts::ChildProcess> challtest_;
  std::unique_ptr<ts::ChildProcess> pebble_;
  bool ready_ = false;
};

// The coordinator stand-in: EAB credentials of pebble, TXT values into
// challtestsrv. With `publish` off it answers 200 but publishes nothing, so
// pebble finds no TXT record and refuses the authorization. Like a real
// coordinator it derives a node's id once and knows it from then on: the
// derivation is slow by design (seconds in a sanitized build on a busy
// machine), and this server answers one request at a time, so deriving it
// anew for every request kept the server's requests waiting past their
// time limit.
class Coordinator {
 public:
  Coordinator(const Pebble& pebble, const TestPki& pki)
      : pebble_(pebble), server_([this](const Request& r) { return handle(r); }, pki.server) {}

  std::string url() const { return server_.url(""); }
  std::atomic<bool> publish{true};
  int count(const std::string& method, const std::string& target) const {
    int n = 0;
    for (const auto& r : server_.requests()) n += r.method == method && r.target == target;
    return n;
  }

 private:
  std::string known_node_id(const std::string& secret) {
    if (auto it = node_ids_.find(secret); it != node_ids_.end()) return it->second;
    return node_ids_[secret] = node_id(secret);
  }
  std::string record_host(const json& body) {
    return "_acme-challenge." + known_node_id(body.at("nodeSecret").get<std::string>()) + "." + kDomain + ".";
  }
  Response handle(const Request& r) {
    const json body = r.body.empty() ? json::object() : json::parse(r.body);
    if (r.target == "/acme/eab" && r.method == "POST") {
      const json answer{{"nodeId", known_node_id(body.at("nodeSecret").get<std::string>())},
                        {"domain", kDomain},
                        {"directoryUrl", pebble_.directory_url()},
                        {"kid", kEabKid},
                        {"hmacKey", kEabKey}};
      return {200, {{"Content-Type", "application/json"}}, answer.dump()};
    }
    if (r.target == "/acme/challenge" && r.method == "POST") {
      if (publish) {
        const json set{{"host", record_host(body)}, {"value", body.at("txt")}};
        if (ts::http_post_json(pebble_.management("/set-txt"), set.dump()).status != 200) return {502, {}, ""};
      }
      return {200, {}, ""};
    }
    if (r.target == "/acme/challenge" && r.method == "DELETE") {
      const json clear{{"host", record_host(body)}};
      ts::http_post_json(pebble_.management("/clear-txt"), clear.dump());
      return {200, {}, ""};
    }
    return {404, {}, ""};
  }

  const Pebble& pebble_;
  std::map<std::string, std::string> node_ids_;  // by secret; only the server's one thread uses it
  ScriptServer server_;
};

// The leaf certificate the server presents, and how many it sent.
struct Served {
  std::string leaf;
  std::size_t chain = 0;
};

Served served_by(int port, const std::string& server_name) {
  auto run = ts::run_to_end({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-servername",
                             server_name, "-showcerts"},
                            ts::current_environment(), 20000ms);
  return {first_pem_block(run.out), pem_blocks_in(run.out)};
}

TEST(Pebble, ServerGetsServesAndRenewsItsCertificate) {
  TempDir dir;
  const TestPki pki = make_test_pki();
  put(dir.path() / "ca.pem", pki.ca_cert_pem);
  Pebble pebble(dir.path(), pki);
  ASSERT_TRUE(pebble.ready()) << pebble.logs();
  Coordinator coordinator(pebble, pki);

  ts::LoopbackRun run;
  run.env["DIRECT_TLS_COORDINATOR_URL"] = coordinator.url();
  run.env["DIRECT_TLS_DOMAIN"] = kDomain;
  run.env["DIRECT_TLS_ALLOW_LOOPBACK"] = "1";
  run.env["SSL_CERT_FILE"] = (dir.path() / "ca.pem").string();
  run.env["CORVANTA_TEST_TLS_RENEW_SECS"] = "2";
  run.env["CORVANTA_TEST_TLS_RETRY_SECS"] = "1";
  // Every certificate is due for renewal at once, so each pass issues anew.
  run.env["CORVANTA_TEST_TLS_RENEW_BEFORE_SECS"] = "3153600000";
  ts::ServerProcess server(CORVANTA_BINARY, run);
  ASSERT_TRUE(server.started()) << server.output();

  const fs::path tls = run.data_dir() / "tls";
  const fs::path cert_file = tls / "cert.pem";
  auto stored_leaf = [&] { return fs::exists(cert_file) ? first_pem_block(slurp(cert_file)) : std::string(); };
  ASSERT_TRUE(wait_until([&] { return !stored_leaf().empty(); }, 60s)) << server.output() << pebble.logs();

  const std::string secret(trim_white_space(slurp(tls / "node-secret")));
  const std::string id = node_id(secret);
  const std::string host = "9zlds." + id + "." + kDomain;
  EXPECT_EQ(mode_of(tls), 0700u);
  EXPECT_EQ(mode_of(tls / "node-secret"), 0600u);
  EXPECT_EQ(mode_of(tls / "key.pem"), 0600u);
  EXPECT_EQ(mode_of(tls / "account-key.pem"), 0600u);
  EXPECT_EQ(mode_of(cert_file), 0644u);

  // Served on the server's own port, chain and all, for any name.
  Served first;
  ASSERT_TRUE(wait_until([&] { first = served_by(server.banner().port, host); return !first.leaf.empty(); }, 30s))
      << server.output();
  EXPECT_GE(first.chain, 2u);  // pebble's leaf and its intermediate
  ASSERT_TRUE(cert_usable(slurp(cert_file), {"*." + id + "." + kDomain}, unix_now_secs()));

  // Renewed without a restart: a newer certificate replaces the served one.
  Served renewed;
  ASSERT_TRUE(wait_until([&] {
    renewed = served_by(server.banner().port, host);
    return !renewed.leaf.empty() && renewed.leaf != first.leaf && renewed.leaf == stored_leaf();
  }, 60s)) << server.output();

  // Pebble refuses: the old certificate stays, the failures back off and are remembered.
  coordinator.publish = false;
  const fs::path retry = tls / "acme-retry";
  ASSERT_TRUE(wait_until([&] { return fs::exists(retry) && read_retry_state(tls).attempts >= 2; }, 60s))
      << server.output();
  const std::string kept = stored_leaf();
  EXPECT_EQ(served_by(server.banner().port, host).leaf, kept);
  EXPECT_EQ(mode_of(retry), 0600u);
  const std::string output = server.output();
  EXPECT_NE(output.find("[corvanta:tls] ACME attempt failed, retry in "), std::string::npos) << output;
  EXPECT_NE(output.find("ACME DNS-01 authorization marked invalid"), std::string::npos) << output;
  EXPECT_EQ(output.find(secret), std::string::npos);  // the secret is never printed
  // Every published value was cleared, the refused ones too.
  const int published = coordinator.count("POST", "/acme/challenge");
  ASSERT_TRUE(wait_until([&] { return coordinator.count("DELETE", "/acme/challenge") >= published; }, 20s));

  // Pebble accepts again: the next pass succeeds and the back-off is forgotten.
  coordinator.publish = true;
  ASSERT_TRUE(wait_until([&] { return !fs::exists(retry) && stored_leaf() != kept; }, 60s)) << server.output();
  ASSERT_TRUE(wait_until([&] { return served_by(server.banner().port, host).leaf == stored_leaf(); }, 30s));

  const auto status = server.stop();
  ASSERT_TRUE(status) << server.output();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << server.output();

  // A restart with the coordinator gone serves the stored certificate from
  // the first handshake on, and keeps it while every pass fails.
  const std::string stored = stored_leaf();
  run.env["DIRECT_TLS_COORDINATOR_URL"] = "https://127.0.0.1:" + std::to_string(ts::free_loopback_port());
  ts::ServerProcess again(CORVANTA_BINARY, run);
  ASSERT_TRUE(again.started()) << again.output();
  EXPECT_TRUE(again.banner().tls);
  EXPECT_EQ(served_by(again.banner().port, host).leaf, stored);
  ASSERT_TRUE(wait_until([&] { return fs::exists(retry); }, 30s)) << again.output();
  EXPECT_EQ(served_by(again.banner().port, host).leaf, stored);
  EXPECT_EQ(stored_leaf(), stored);
}

}  // namespace
}  // namespace corvanta::acme
