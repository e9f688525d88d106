/*
 * Answers scripted HTTP requests from one background thread and makes the certificates for its TLS
 * mode. The constructor binds and listens, then starts run(), which accepts a connection, does the
 * handshake if an identity was given, and passes the stream to serve_one. That records the request
 * under the mutex, calls the handler and writes its answer. The destructor raises the stop flag
 * and connects once itself, since the accept call blocks. make_test_pki builds the CA and server
 * certificate in memory and returns them as PEM text.
 */
#include "acme/script_server.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace cv::acme_test {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

struct ScriptServer::Impl {
  Handler handler;
  std::optional<asio::ssl::context> ssl;
  asio::io_context io;
  // Built from io, so it must stay declared after it.
  tcp::acceptor acceptor{io};
  std::thread thread;
  std::atomic<bool> stop{false};
  mutable std::mutex mu;
  // Guarded by mu: the server thread appends while requests() copies from the test thread.
  std::vector<Request> seen;
  bool tls = false;

  template <class Stream>
  void serve_one(Stream& stream) {
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> req;
    boost::system::error_code ec;
    http::read(stream, buffer, req, ec);
    // A connection closed early or sending a malformed request is neither recorded nor answered.
    if (ec) return;
    Request r;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    for (const auto& field : req) {
      std::string name(field.name_string());
      // The cast to unsigned char matters because tolower is undefined for negative values. With a
      // repeated header, the last value wins in the map.
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      r.headers[name] = std::string(field.value());
    }
    r.body = req.body();
    {
      // The lock ends before the handler runs, so a handler may call requests() without deadlock
      // and will find its own request there.
      std::lock_guard lock(mu);
      seen.push_back(r);
    }
    // Runs on the server thread: data shared with the test needs its own locking, and an exception
    // would end the process because nothing here catches it.
    Response answer = handler(r);
    http::response<http::string_body> res;
    res.version(11);
    res.result(static_cast<unsigned>(answer.status));
    for (const auto& [k, v] : answer.headers) res.set(k, v);
    // Set after the handler's headers so that it overrides theirs, matching the one request served
    // per connection.
    res.set(http::field::connection, "close");
    // A HEAD reply must carry no body, so the handler's body is dropped.
    if (r.method == "HEAD") {
      res.content_length(0);
    } else {
      res.body() = answer.body;
      res.prepare_payload();
    }
    http::write(stream, res, ec);
  }

  void run() {
    while (!stop) {
      tcp::socket socket(io);
      boost::system::error_code ec;
      acceptor.accept(socket, ec);
      // The flag is read again after accept returns, so the destructor's own connection is not
      // served.
      if (ec || stop) continue;
      if (tls) {
        asio::ssl::stream<tcp::socket> stream(std::move(socket), *ssl);
        stream.handshake(asio::ssl::stream_base::server, ec);
        // A failed handshake costs only this connection, and the loop goes on.
        if (ec) continue;
        serve_one(stream);
        stream.shutdown(ec);
      } else {
        serve_one(socket);
        socket.shutdown(tcp::socket::shutdown_both, ec);
      }
    }
  }
};

ScriptServer::ScriptServer(Handler handler, std::optional<TlsIdentity> tls) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  if (tls) {
    impl_->tls = true;
    impl_->ssl.emplace(asio::ssl::context::tls_server);
    impl_->ssl->use_certificate_chain(asio::buffer(tls->cert_pem));
    impl_->ssl->use_private_key(asio::buffer(tls->key_pem), asio::ssl::context::pem);
  }
  // Port 0 lets the system pick a free port, which is read back once the socket is bound.
  // Listening starts before the thread does, so clients can connect as soon as the constructor
  // returns.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  impl_->thread = std::thread([this] { impl_->run(); });
}

ScriptServer::~ScriptServer() {
  // The flag must be up before the connect. Otherwise run() could take that connection, see no
  // stop and block in accept again, and join would never return.
  impl_->stop = true;
  boost::system::error_code ec;
  tcp::socket poke(impl_->io);
  poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
  impl_->thread.join();
}

std::string ScriptServer::url(const std::string& path) const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<Request> ScriptServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seen;
}

namespace {

std::string pem_of(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  // The data pointer belongs to the BIO, so the text is copied before the BIO is freed.
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

std::string pem_of(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // With no cipher and no password the key is written unencrypted.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  // The context supplies the keys behind "hash" and "keyid", so the subject's public key must
  // already be set.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) throw std::runtime_error("extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Returns an unsigned certificate that the caller must give an issuer, sign and free. Version 2
// means X.509 v3, counted from zero, which extensions require. Validity starts an hour back to
// allow for clock differences and ends in 30 days.
X509* new_cert(EVP_PKEY* key, const char* cn, long serial) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400L * 30);
  X509_set_pubkey(cert, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  return cert;
}

}  // namespace

TestPki make_test_pki() {
  EVP_PKEY* ca_key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  EVP_PKEY* server_key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* ca = new_cert(ca_key, "certificate test CA", 1);
  X509_set_issuer_name(ca, X509_get_subject_name(ca));
  add_ext(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
  add_ext(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
  // Must come before the server's "keyid", which is copied from this identifier.
  add_ext(ca, ca, NID_subject_key_identifier, "hash");
  // Signing comes last because the signature covers the names and extensions.
  X509_sign(ca, ca_key, EVP_sha256());
  X509* server = new_cert(server_key, "127.0.0.1", 2);
  X509_set_issuer_name(server, X509_get_subject_name(ca));
  // url() uses the bare address, and clients match an address against IP entries, not DNS ones.
  add_ext(server, ca, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  add_ext(server, ca, NID_ext_key_usage, "serverAuth");
  add_ext(server, ca, NID_authority_key_identifier, "keyid");
  X509_sign(server, ca_key, EVP_sha256());
  TestPki out{pem_of(ca), {pem_of(server), pem_of(server_key)}};
  X509_free(ca);
  X509_free(server);
  EVP_PKEY_free(ca_key);
  EVP_PKEY_free(server_key);
  return out;
}

}  // namespace cv::acme_test
