/*
 * Turns the working configuration into a TlsState and, where there is one, a certificate in the
 * shared resolver. load_tls_material picks the mode, then either reads the configured pair on the
 * blocking executor or takes up the stored direct certificate. In direct mode it also starts the
 * renewal loop, which shares the resolver, the direct-TLS sender and the stop signal with the
 * returned state.
 */
#include "server/tls_material.hpp"

#include <fstream>
#include <iterator>
#include <sstream>

#include <boost/asio/this_coro.hpp>

#include "acme/node_identity.hpp"
#include "async/blocking.hpp"
#include "lib/white_space.hpp"
#include "server/direct_tls.hpp"

namespace corvanta::server {

namespace {

// The whole file as UTF-8 text; the error is the system's text.
Result<std::string, std::string> read_text_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::error_code ec(errno, std::generic_category());
    return err(ec.message());
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return err(std::string("read failed"));
  // Checked on the whole text, so a binary certificate beginning with bytes 30 82 is refused here:
  // 82 cannot start a UTF-8 character.
  if (!is_valid_utf8(text)) return err(std::string("stream did not contain valid UTF-8"));
  return text;
}

struct CertFiles {
  std::string cert;
  std::string key;
};

// Owns copies of both paths, so it can run on another executor without referring to the
// configuration. The certificate is read first; if both files are missing, the error names that
// one.
struct ReadCertFilesJob {
  std::filesystem::path cert_path;
  std::filesystem::path key_path;
  Result<CertFiles, std::string> operator()() const {
    auto cert = read_text_file(cert_path);
    if (!cert) return err("read cert file: " + cert.error());
    auto key = read_text_file(key_path);
    if (!key) return err("read key file: " + key.error());
    return CertFiles{std::move(*cert), std::move(*key)};
  }
};

// Fills all three senders in every mode, so holders can subscribe or signal without a null check.
TlsState new_state(TlsStatus status, acme::DirectTlsState direct = {}) {
  TlsState s;
  s.status = std::make_shared<async::WatchSender<TlsStatus>>(std::move(status));
  s.direct = std::make_shared<acme::DirectTlsSender>(std::move(direct));
  s.renew_stop = std::make_shared<async::WatchSender<bool>>(false);
  return s;
}

acme::DirectTlsConfig direct_tls_config(const ServerConfig& working, boost::asio::any_io_executor blocking) {
  acme::DirectTlsConfig c;
  c.tls_dir = tls_dir(working.data_dir);
  c.coordinator_url = working.coordinator_url.value_or("");
  const std::string domain = acme::normalize_direct_domain(working.direct_domain);
  if (!domain.empty()) c.direct_domain = domain;
  c.blocking = std::move(blocking);
  acme::apply_test_switches(c);
  return c;
}

}  // namespace

// Certificate files win over a coordinator URL. With only one of the two paths set, the URL
// decides: direct if it is non-empty, otherwise off.
TlsMode choose_tls_mode(const ServerConfig& working) {
  if (working.tls_cert && working.tls_key) return TlsMode::certificate_files;
  if (working.coordinator_url && !working.coordinator_url->empty()) return TlsMode::direct;
  return TlsMode::off;
}

std::filesystem::path tls_dir(const std::filesystem::path& data_dir) { return data_dir / "tls"; }

boost::asio::awaitable<Result<TlsState, std::string>> load_tls_material(
    const ServerConfig& working, std::shared_ptr<mux::DynamicCertResolver> certs,
    boost::asio::any_io_executor blocking) {
  switch (choose_tls_mode(working)) {
    case TlsMode::certificate_files: {
      ReadCertFilesJob job{*working.tls_cert, *working.tls_key};
      Result<CertFiles, std::string> files = err(std::string());
      try {
        files = co_await async::run_blocking(blocking, std::move(job));
      } catch (const std::exception& e) {
        // An exception from the blocking call becomes an ordinary start-up error, whichever file
        // was being read.
        co_return err("read cert file: " + std::string(e.what()));
      }
      if (!files) co_return err(std::move(files).error());
      auto loaded = certs->load_certified_key(files->cert, files->key);
      if (!loaded) co_return err(std::move(loaded).error());
      co_return new_state(TlsStatus{TlsMode::certificate_files});
    }
    case TlsMode::direct: {
      // Named: g++ 12 destroys some temporaries of a co_await expression twice.
      const std::filesystem::path folder = tls_dir(working.data_dir);
      auto node_id = co_await load_direct_certificate(working, folder, certs, blocking);
      acme::DirectTlsState first;
      first.node_id = std::move(node_id);
      const std::string domain = acme::normalize_direct_domain(working.direct_domain);
      if (!domain.empty()) first.domain = domain;
      // Asks the resolver itself, since the stored certificate may not have loaded.
      first.certificate_loaded = certs->has_certificate();
      // Built before the loop starts, because the loop needs its stop receiver and its direct
      // sender.
      TlsState state = new_state(TlsStatus{TlsMode::direct}, std::move(first));
      // Holds the resolver by shared pointer, so it lives as long as the renewal task can install
      // into it.
      auto install = [certs](const std::string& chain, const std::string& key) {
        return certs->load_certified_key(chain, key);
      };
      auto runtime = co_await boost::asio::this_coro::executor;
      acme::spawn_renew_loop(runtime, direct_tls_config(working, blocking), state.renew_stop->subscribe(),
                             std::move(install), state.direct);
      co_return state;
    }
    case TlsMode::off:
      break;
  }
  co_return new_state(TlsStatus{});
}

}  // namespace corvanta::server
