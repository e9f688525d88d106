#pragma once
// The server's TLS material at start: the certificate files named by the
// configuration, the stored direct-TLS certificate, or none. The TLS state
// is published to its readers (the URL refresher) through a watch value and
// carries the stop signal of the certificate renewal.
#include <utility>  // before Asio (g++ 12)

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "acme/renew.hpp"
#include "async/watch.hpp"
#include "config/server_config.hpp"
#include "lib/result.hpp"
#include "mux/cert_resolver.hpp"

namespace corvanta::server {

enum class TlsMode { off, certificate_files, direct };

// What readers see of the TLS state.
struct TlsStatus {
  TlsMode mode = TlsMode::off;
  bool operator==(const TlsStatus&) const = default;
};

struct TlsState {
  std::shared_ptr<async::WatchSender<TlsStatus>> status;
  // The node's direct-TLS state (node id, domain, certificate loaded, first
  // pass finished, public address), written only by the renewal task; the
  // default value and never changed outside direct TLS.
  std::shared_ptr<acme::DirectTlsSender> direct;
  // Raised at shutdown; the certificate renewal ends on it.
  std::shared_ptr<async::WatchSender<bool>> renew_stop;
  TlsMode mode() const { return status ? status->borrow().mode : TlsMode::off; }
};

// Which branch the working configuration selects: certificate files only
// with both paths; direct TLS with a coordinator URL that is not empty.
TlsMode choose_tls_mode(const ServerConfig& working);

// "tls" under the data directory.
std::filesystem::path tls_dir(const std::filesystem::path& data_dir);

// Loads the material into `certs`; with direct TLS it then starts the
// renewal task, which installs every new certificate there. A certificate-file problem ends start-up
// ("read cert file: ...", "read key file: ...", or the loader's text); a
// stored direct-TLS problem is printed and the server goes on without one.
// Runs file and key work on `blocking`.
boost::asio::awaitable<Result<TlsState, std::string>> load_tls_material(
    const ServerConfig& working, std::shared_ptr<mux::DynamicCertResolver> certs,
    boost::asio::any_io_executor blocking);

}  // namespace corvanta::server
