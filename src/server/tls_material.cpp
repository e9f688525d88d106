#include "server/tls_material.hpp"

#include <fstream>
#include <iterator>
#include <sstream>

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
  if (!is_valid_utf8(text)) return err(std::string("stream did not contain valid UTF-8"));
  return text;
}

struct CertFiles {
  std::string cert;
  std::string key;
};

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

TlsState new_state(TlsStatus status) {
  TlsState s;
  s.status = std::make_shared<async::WatchSender<TlsStatus>>(std::move(status));
  s.renew_stop = std::make_shared<async::WatchSender<bool>>(false);
  return s;
}

}  // namespace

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
        co_return err("read cert file: " + std::string(e.what()));
      }
      if (!files) co_return err(std::move(files).error());
      auto loaded = certs->load_certified_key(files->cert, files->key);
      if (!loaded) co_return err(std::move(loaded).error());
      co_return new_state(TlsStatus{TlsMode::certificate_files, std::nullopt, {}});
    }
    case TlsMode::direct: {
      auto node_id = co_await load_direct_certificate(working, tls_dir(working.data_dir), certs,
                                                      blocking);
      co_return new_state(TlsStatus{TlsMode::direct, std::move(node_id), working.direct_domain});
    }
    case TlsMode::off:
      break;
  }
  co_return new_state(TlsStatus{});
}

}  // namespace corvanta::server
