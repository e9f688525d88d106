/*
 * Runs a listener inside the test process and drives it from outside over loopback, by child
 * program, plain TCP or TLS. A TestServer binds a port the kernel picks, hands it to the listener
 * on its own IoPool and takes both down again when destroyed. Certificates and keys are generated
 * in memory and returned as PEM text. The clients block the calling thread, and flood and
 * tls_probe report what they observed in a result struct, leaving the judgement to the test.
 * Because flood runs in the server's process, the memory it samples includes the server's.
 */
#include "net/mux_test_support.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace corvanta::mux::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds bound) {
  auto until = std::chrono::steady_clock::now() + bound;
  // The condition is tested before the clock, so it runs at least once even with a zero bound, and
  // one that turns true during the last sleep still counts.
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

namespace {

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  // BIO_get_mem_data yields a pointer into the BIO's own buffer, so the text has to be copied out
  // before the caller frees the BIO.
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string key_pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::string out = bio_text(bio);
  BIO_free(bio);
  return out;
}

}  // namespace

Handler counting_handler(std::shared_ptr<std::atomic<int>> hits) {
  // A coroutine lambda's captures live in the closure, not in the coroutine frame, so the handler
  // object must outlive the calls it started.
  return [hits](Request) -> asio::awaitable<Response> {
    ++*hits;
    co_return Response::text(200, "served");
  };
}

TestCert make_cert(const std::string& common_name, CertKey kind) {
  EVP_PKEY* key = kind == CertKey::Rsa2048 ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256");
  if (!key) throw std::runtime_error("key generation failed");
  X509* x = X509_new();
  // The version field counts from zero: 2 means X.509 v3.
  X509_set_version(x, 2);
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  // Validity starts an hour back, so a small clock difference does not make the certificate not
  // yet valid; it ends a day from now.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
  // Issuer equal to subject, signed with its own key, makes it self-signed. The signature covers
  // the fields above, so signing comes last.
  X509_set_issuer_name(x, name);
  X509_sign(x, key, EVP_sha256());
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, x);
  TestCert out{bio_text(bio), key_pem(key)};
  BIO_free(bio);
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

std::string make_x25519_key_pem() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  std::string out = key_pem(key);
  EVP_PKEY_free(key);
  return out;
}

TestServer::TestServer(Handler handler, MuxOptions options,
                       std::shared_ptr<DynamicCertResolver> certs) {
  // Port 0 lets the kernel choose a free port. The number is read back before the acceptor is
  // moved into spawn_mux.
  auto acc = bind_listener(pool_.at(0), "127.0.0.1", 0);
  if (!acc.ok()) throw std::runtime_error(acc.error());
  auto port = acc->local_endpoint().port();
  auto h = spawn_mux(std::move(*acc), port, std::move(handler), std::move(certs), pool_,
                     std::move(options));
  if (!h.ok()) throw std::runtime_error(h.error());
  handle_.emplace(std::move(*h));
}

TestServer::~TestServer() {
  // The pool must still run while connections drain, so it is stopped last. The wait's result is
  // ignored: after five seconds teardown goes ahead even with connections open.
  handle_->stop();
  wait_for([&] { return handle_->open_connections() == 0; }, std::chrono::seconds(5));
  pool_.stop();
}

std::string TestServer::url(const std::string& path, bool tls) const {
  return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port()) + path;
}

CurlResult run_curl(const std::vector<std::string>& args) {
  std::vector<std::string> all{"curl", "-sS", "--max-time", "30"};
  all.insert(all.end(), args.begin(), args.end());
  return run_program(std::move(all));
}

CurlResult run_program(std::vector<std::string> all) {
  std::vector<char*> argv;
  // argv points into the strings of `all`, which is why the vector is taken by value and left
  // unchanged until the spawn.
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  int fds[2];
  if (pipe(fds) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Only standard output goes to the pipe; standard error stays the test's own.
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  pid_t pid = 0;
  CurlResult r;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) {
    posix_spawn_file_actions_destroy(&fa);
    close(fds[0]);
    close(fds[1]);
    return r;
  }
  posix_spawn_file_actions_destroy(&fa);
  // The parent's copy of the write end must go, or the read loop would never see end of file.
  // Reading to the end before waitpid also matters: a child blocked on a full pipe would never
  // exit.
  close(fds[1]);
  char buf[65536];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal gives -1, the same value as a failed spawn.
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

RawClient::RawClient(std::uint16_t port, int rcvbuf) {
  sock_.open(tcp::v4());
  // The receive buffer is set before connect because TCP settles its window scale during the
  // handshake.
  if (rcvbuf > 0) {
    int v = rcvbuf;
    setsockopt(sock_.native_handle(), SOL_SOCKET, SO_RCVBUF, &v, sizeof v);
  }
  timeval tv{20, 0};
  setsockopt(sock_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sock_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
}

void RawClient::send(const std::string& bytes) { asio::write(sock_, asio::buffer(bytes)); }

std::string RawClient::read_some(std::size_t max) {
  std::string buf(max, '\0');
  boost::system::error_code ec;
  std::size_t n = sock_.read_some(asio::buffer(buf), ec);
  // End of stream and errors both become an empty string, which the two loops below take as their
  // signal to stop.
  if (ec) return {};
  buf.resize(n);
  return buf;
}

std::string RawClient::read_until_close() {
  std::string all;
  for (;;) {
    auto s = read_some();
    if (s.empty()) return all;
    all += s;
  }
}

std::string RawClient::read_until(const std::string& needle) {
  std::string all;
  // The whole text is searched each time, so a needle split across two reads is found. The result
  // may run past the needle, or lack it if the stream ended first.
  while (all.find(needle) == std::string::npos) {
    auto s = read_some();
    if (s.empty()) return all;
    all += s;
  }
  return all;
}

// Discards incoming data until the peer closes. The constructor's 20-second timeout applies to
// each recv, so a peer that keeps sending keeps this waiting.
bool RawClient::closed_by_peer() {
  for (;;) {
    char b[4096];
    ssize_t n = ::recv(sock_.native_handle(), b, sizeof b, 0);
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;  // EAGAIN: the receive bound passed
  }
}

void RawClient::close() {
  boost::system::error_code ec;
  sock_.close(ec);
}

std::size_t resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  // The kernel reports this in kB: "VmRSS: 2048 kB" gives 2048 * 1024 = 2097152. stoull skips the
  // leading blanks and stops at the unit. Without such a line the result is 0.
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

FloodResult flood(std::uint16_t port, const std::string& head, const std::string& block,
                  std::uint64_t max_bytes) {
  FloodResult out;
  RawClient client(port);
  int fd = client.socket().native_handle();
  client.send(head);
  out.sent = head.size();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool sending = true;
  while (std::chrono::steady_clock::now() < until) {
    out.peak_resident = std::max(out.peak_resident, resident_bytes());
    // POLLOUT is dropped once sending ends; a writable socket would otherwise wake poll at once
    // and spin the loop. The 200 ms limit keeps the deadline and the memory sample going while the
    // socket is idle.
    pollfd p{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, 200) < 0) break;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        out.response.append(buf, static_cast<std::size_t>(n));
        // Pending input is drained before more is sent.
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        out.closed_by_server = true;
        break;
      }
    }
    if (sending && (p.revents & POLLOUT)) {
      // The last block is cut to fit: with max_bytes 1000 and 900 sent, a 256-byte block
      // contributes 100.
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), max_bytes - out.sent));
      // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
      // would kill the test process.
      ssize_t n = ::send(fd, block.data(), want, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) out.sent += static_cast<std::uint64_t>(n);
      // A failed send ends only the sending; the loop goes on reading, so an answer sent before
      // the close can still be collected.
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) sending = false;
      if (out.sent >= max_bytes) sending = false;
    }
    // Everything sent: what the server makes of it comes within the bound.
  }
  return out;
}

TlsProbe tls_probe(std::uint16_t port, const std::string& sni, const std::string& alpn,
                   bool send_request, const std::function<void(SSL_CTX*)>& setup) {
  TlsProbe out;
  asio::io_context io;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.set_verify_mode(asio::ssl::verify_none);
  // The setup must run before the stream is built, since a new SSL object copies its settings from
  // the context at creation.
  if (setup) setup(ctx.native_handle());
  asio::ssl::stream<tcp::socket> s(io, ctx);
  SSL_set_tlsext_host_name(s.native_handle(), sni.c_str());
  std::string wire;
  // ALPN names travel with a length byte in front: "http/1.1" becomes the byte 8 and its eight
  // characters.
  wire.push_back(static_cast<char>(alpn.size()));
  wire += alpn;
  SSL_set_alpn_protos(s.native_handle(), reinterpret_cast<const unsigned char*>(wire.data()),
                      static_cast<unsigned>(wire.size()));
  boost::system::error_code ec;
  s.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return out;
  timeval tv{20, 0};
  setsockopt(s.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  s.handshake(asio::ssl::stream_base::client, ec);
  if (ec) return out;
  out.handshake_ok = true;
  out.version = SSL_get_version(s.native_handle());
  out.cipher = SSL_get_cipher_name(s.native_handle());
  const unsigned char* p = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(s.native_handle(), &p, &len);
  out.alpn.assign(reinterpret_cast<const char*>(p), len);
  // The get1 call returns a reference of our own, hence the X509_free.
  if (X509* peer = SSL_get1_peer_certificate(s.native_handle())) {
    char cn[256] = {0};
    X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof cn);
    out.common_name = cn;
    X509_free(peer);
  }
  if (send_request) {
    // "Connection: close" asks the server to end the connection after its answer, which is what
    // ends the read loop below.
    std::string req = "GET / HTTP/1.1\r\nHost: " + sni + "\r\nConnection: close\r\n\r\n";
    asio::write(s, asio::buffer(req), ec);
    char buf[4096];
    for (;;) {
      std::size_t n = s.read_some(asio::buffer(buf), ec);
      if (ec) break;
      out.response.append(buf, n);
    }
  }
  return out;
}

}  // namespace corvanta::mux::test
