// run_server and shutdown_server in-process against the real engine, on
// loopback only, with a data directory of their own.
#include <utility>  // before Asio (g++ 12)

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "bridge/async_harness.hpp"
#include "db/settings_store.hpp"
#include "server/blocking_pool.hpp"
#include "server/run_server.hpp"
#include "support/loopback_server_root.hpp"

namespace corvanta::server {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

using cv::test_support::free_tcp_udp_port;

struct HttpReply {
  int status = 0;
  std::string body;
};

// One plain HTTP/1.1 request over loopback; status 0 when it fails.
HttpReply http_request(std::uint16_t port, const std::string& method, const std::string& path,
                       const std::string& body = "") {
  // Only blocking calls are made on the socket, so this context exists to create it and is never
  // run.
  asio::io_context io;
  tcp::socket sock(io);
  boost::system::error_code ec;
  sock.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return {};
  // Asking the server to close the connection is what ends the read loop below; on a connection
  // kept alive it would wait for more data.
  std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (method == "POST")
    request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  request += "\r\n" + body;
  asio::write(sock, asio::buffer(request), ec);
  if (ec) return {};
  std::string reply;
  char buf[4096];
  // Reads until an error, which at the end of a reply is the end of the stream. Whatever arrived
  // before it is kept and judged afterwards.
  for (;;) {
    std::size_t n = sock.read_some(asio::buffer(buf), ec);
    reply.append(buf, n);
    if (ec) break;
  }
  HttpReply r;
  // "HTTP/1.1 " is nine characters and the status three more, so a shorter reply has no full
  // status. From "HTTP/1.1 200 OK" the substring at 9 gives 200.
  if (reply.rfind("HTTP/1.1 ", 0) != 0 || reply.size() < 12) return r;
  r.status = std::stoi(reply.substr(9, 3));
  auto head_end = reply.find("\r\n\r\n");
  // The 4 skips the blank line itself. The body is taken as sent, with no decoding of a chunked
  // transfer, so callers search it for fragments instead of comparing it whole.
  if (head_end != std::string::npos) r.body = reply.substr(head_end + 4);
  return r;
}

HttpReply http_get(std::uint16_t port, const std::string& path) {
  return http_request(port, "GET", path);
}

// True only for an outright refusal, meaning that nothing listens on the port. A successful
// connection and any other error both give false.
bool connect_refused(std::uint16_t port) {
  asio::io_context io;
  tcp::socket sock(io);
  boost::system::error_code ec;
  sock.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  return ec == asio::error::connection_refused;
}

// Polls until the condition holds; the bound only keeps a broken build from hanging.
template <class Cond>
bool eventually(Cond cond) {
  // The steady clock is unaffected by changes of the system time. The condition is tested before
  // the deadline, so one that already holds returns at once without sleeping.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

struct Pem {
  std::string cert;
  std::string key;
};

// Copies the text out, because the memory belongs to the BIO and goes away when it is freed.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// A self-signed P-256 certificate for 127.0.0.1, valid for a day.
Pem self_signed() {
  Pem out;
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  // The version field counts from zero, so 2 stands for X.509 version 3.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Starts a minute in the past, so that the certificate is already valid when it is used straight
  // away.
  X509_gmtime_adj(X509_getm_notBefore(x), -60);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Using the subject as issuer is what makes the certificate self-signed. The name pointer still
  // belongs to the certificate and must not be freed on its own.
  X509_set_issuer_name(x, name);
  // The signature covers the fields set above, so it has to come last; a later change would
  // invalidate it.
  X509_sign(x, key, EVP_sha256());
  BIO* cb = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(cb, x);
  out.cert = bio_text(cb);
  BIO* kb = BIO_new(BIO_s_mem());
  // No cipher and no passphrase, so the key is written unencrypted and can be loaded without a
  // prompt.
  PEM_write_bio_PrivateKey(kb, key, nullptr, nullptr, 0, nullptr, nullptr);
  out.key = bio_text(kb);
  BIO_free(cb);
  BIO_free(kb);
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

// The temporary stream is closed at the end of the statement, so the file is complete when the
// function returns. Binary mode keeps the text unchanged.
void write_file(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

class ServerLifecycle : public ::testing::Test {
 protected:
  ServerConfig config() const { return loopback_.config(); }

  // Blocks until start-up has finished or failed. The configuration is taken by value, so the test
  // keeps its own copy for the ports and paths it checks afterwards.
  Result<RunningServer, std::string> start(ServerConfig c) { return rt_.run(run_server(std::move(c))); }
  // Tasks that still hold the database (the URL refresher, a closing
  // connection) let it go on their own shortly after; a second start in the
  // same data directory waits for that.
  void stop(RunningServer server) {
    // Copied first, because the server is moved away on the next line.
    fs::path db_path = server.app->db.path();
    rt_.run(shutdown_server(std::move(server)));
    // Being able to open the database again is the sign that it was let go; the handle opened for
    // the check is dropped at once.
    EXPECT_TRUE(eventually([&] { return open_db(db_path, blocking_executor()).ok(); }));
  }

  // The order of these members matters: root_ is read from loopback_, so it must follow it, and
  // rt_ comes last so that it is destroyed first, while the directory owner still exists.
  cv::test_support::LoopbackServerRoot loopback_{"server"};
  const fs::path root_ = loopback_.path();
  corvanta::testing::Runtime rt_{2};
};

// Follows one server from start to stop: what the returned object says, what the routes answer,
// and what is left after shutdown.
TEST_F(ServerLifecycle, ServesHealthOverLoopbackAndShutsDownCleanly) {
  ServerConfig c = config();
  auto started = start(c);
  ASSERT_TRUE(started) << started.error();
  RunningServer server = std::move(*started);
  EXPECT_EQ(server.bound_port, c.port);
  EXPECT_EQ(server.listener.port, c.port);
  EXPECT_FALSE(serving_tls(server));
  EXPECT_EQ(server.tls.mode(), TlsMode::off);
  EXPECT_EQ(server.data_dir, c.data_dir);
  EXPECT_TRUE(fs::exists(c.db_path));
  // ENGINE_TRACKERS_FILE is set: the engine reads that one, none is prepared.
  EXPECT_FALSE(fs::exists(c.data_dir / "trackers.txt"));

  auto health = http_get(c.port, "/health");
  EXPECT_EQ(health.status, 200) << health.body;
  EXPECT_NE(health.body.find("\"ok\":true"), std::string::npos) << health.body;
  EXPECT_NE(health.body.find("\"tls\":false"), std::string::npos) << health.body;
  // The extra routes are behind the same router.
  EXPECT_NE(http_get(c.port, "/playlistall/all.m3u").status, 404);
  auto settings = http_request(c.port, "POST", "/settings", R"({"action":"get"})");
  EXPECT_EQ(settings.status, 200) << settings.body;
  // 536870912 is 512 × 1024 × 1024, so the cache size is reported in bytes.
  EXPECT_NE(settings.body.find("\"CacheSize\":536870912"), std::string::npos) << settings.body;

  // Keeps a share of the engine, since the server object is consumed by stop and its flags are
  // read afterwards.
  SharedEngine engine = server.engine;
  stop(std::move(server));
  EXPECT_TRUE(engine->stopping.load());
  EXPECT_TRUE(engine->stopped.load());  // drained in time and stopped by the shutdown itself
  EXPECT_TRUE(eventually([&] { return connect_refused(c.port); }));
}

TEST_F(ServerLifecycle, StoredListenPortWinsAndSecondStartKeepsTheSecrets) {
  ServerConfig c = config();
  const std::uint16_t stored_port = free_tcp_udp_port();
  {
    // The port is stored before the first start. The inner block releases this database handle
    // before the server opens the same file.
    auto db = open_db(c.db_path, blocking_executor());
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE(save_settings(*db, nlohmann::json{{"listenPort", stored_port}}));
  }
  auto started = start(c);
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->bound_port, stored_port);
  EXPECT_EQ(http_get(stored_port, "/echo").status, 200);
  // The stored port replaces the configured one; the server must not listen on both.
  EXPECT_TRUE(connect_refused(c.port));
  // Copied out because stop consumes the server. The same value after the second start shows that
  // the secret was read back and not generated anew.
  std::string viewer = started->app->viewer_secret;
  stop(std::move(*started));

  auto again = start(c);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->app->viewer_secret, viewer);
  stop(std::move(*again));
}

TEST_F(ServerLifecycle, CertificateFilesAreServedAndProblemsWithThemEndStartup) {
  Pem pem = self_signed();
  // A second, unrelated key pair, used below to offer a key that does not belong to the
  // certificate.
  Pem other = self_signed();
  write_file(root_ / "cert.pem", pem.cert);
  write_file(root_ / "key.pem", pem.key);
  write_file(root_ / "other-key.pem", other.key);

  {
    ServerConfig c = config();
    c.tls_cert = root_ / "cert.pem";
    c.tls_key = root_ / "key.pem";
    auto started = start(c);
    ASSERT_TRUE(started) << started.error();
    EXPECT_TRUE(serving_tls(*started));
    EXPECT_EQ(started->tls.mode(), TlsMode::certificate_files);
    stop(std::move(*started));
  }
  {
    ServerConfig c = config();
    c.tls_cert = root_ / "missing.pem";
    c.tls_key = root_ / "key.pem";
    auto started = start(c);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "read cert file: No such file or directory");
  }
  {
    ServerConfig c = config();
    c.tls_cert = root_ / "cert.pem";
    c.tls_key = root_ / "missing.pem";
    auto started = start(c);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "read key file: No such file or directory");
  }
  {
    ServerConfig c = config();
    c.tls_cert = root_ / "cert.pem";
    c.tls_key = root_ / "other-key.pem";
    auto started = start(c);
    ASSERT_FALSE(started);
    // Both files can be read here but do not match. Only the presence of a message is checked, not
    // its wording.
    EXPECT_FALSE(started.error().empty());
    // Nothing listens after a failed start.
    EXPECT_TRUE(connect_refused(c.port));
  }
  {
    // One of the pair alone: plain HTTP, no certificate.
    ServerConfig c = config();
    c.tls_cert = root_ / "cert.pem";
    auto started = start(c);
    ASSERT_TRUE(started) << started.error();
    EXPECT_FALSE(serving_tls(*started));
    EXPECT_EQ(started->tls.mode(), TlsMode::off);
    stop(std::move(*started));
  }
}

TEST_F(ServerLifecycle, StartupFailuresEndWithTheirText) {
  {
    ServerConfig c = config();
    c.host = "localhost";
    auto started = start(c);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "invalid bind address localhost:" + std::to_string(c.port) +
                                   ": invalid socket address syntax");
  }
  {
    ServerConfig c = config();
    asio::io_context io;
    // Binds and listens right away, so the port is taken until the end of this block and the
    // server's own bind has to fail.
    tcp::acceptor busy(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), c.port));
    auto started = start(c);
    ASSERT_FALSE(started);
    const std::string port = std::to_string(c.port);
    EXPECT_EQ(started.error(), "bind 127.0.0.1:" + port + ": Address already in use (port " + port +
                                   " is taken: set PORT, or listenPort in the settings, to a free port)");
  }
  {
    ServerConfig c = config();
    write_file(root_ / "plain-file", "");
    // A directory cannot be created beneath a regular file, so this fails whatever rights the test
    // runs with.
    c.data_dir = root_ / "plain-file" / "sub";
    c.db_path = c.data_dir / "corvanta.sqlite";
    auto started = start(c);
    ASSERT_FALSE(started);
    // A prefix test. The system's own reason follows it and is not compared; the next check looks
    // for the folder and the hint naming DATA_DIR.
    EXPECT_EQ(started.error().rfind("create DATA_DIR: ", 0), 0u) << started.error();
    EXPECT_NE(started.error().find("data folder " + c.data_dir.string() + "; set DATA_DIR"),
              std::string::npos)
        << started.error();
  }
}

}  // namespace
}  // namespace corvanta::server
