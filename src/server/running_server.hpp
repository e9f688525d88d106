#pragma once
// RunningServer: everything start-up builds and shutdown stops, held by the
// run mode in between.
#include <utility>  // before Asio (g++ 12)

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app_state/app_state.hpp"
#include "async/watch.hpp"
#include "ffi/engine_handle.hpp"
#include "maintenance/maintenance_loop.hpp"
#include "mux/cert_resolver.hpp"
#include "mux/io_pool.hpp"
#include "mux/listener.hpp"
#include "server/tls_material.hpp"
#include "startup/urls/public_urls.hpp"
#include "startup/urls/server_urls.hpp"

namespace corvanta::server {

// The listener's part: its certificate holder, its stop, its port, and the
// threads its connections run on (they outlive the listener's work).
struct ListenerParts {
  std::shared_ptr<mux::DynamicCertResolver> certs;
  std::optional<mux::MuxHandle> mux;
  std::uint16_t port = 0;
  std::shared_ptr<mux::IoPool> io;
};

struct RunningServer {
  std::vector<std::string> server_urls;  // preferred first
  SharedEngine engine;
  ListenerParts listener;
  TlsState tls;
  std::shared_ptr<urls::PublicUrls> public_urls;
  SharedAppState app;
  // The current URL set; the URL refresher replaces it on TLS changes.
  std::shared_ptr<async::WatchSender<urls::ServerUrlSet>> url_value;
  MaintenanceHandle maintenance;
  std::uint16_t bound_port = 0;
  std::filesystem::path data_dir;
};

}  // namespace corvanta::server
