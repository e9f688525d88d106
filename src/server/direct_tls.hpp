#pragma once
// The stored certificate of the direct-TLS scheme, loaded at start when it
// is usable now for this node's name and matches its key. Every problem is
// printed and the server starts without a certificate.
#include <utility>  // before Asio (g++ 12)

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "config/server_config.hpp"
#include "mux/cert_resolver.hpp"

namespace corvanta::server {

// The node id (none without a node secret).
boost::asio::awaitable<std::optional<std::string>> load_direct_certificate(
    const ServerConfig& working, std::filesystem::path tls_dir,
    std::shared_ptr<mux::DynamicCertResolver> certs, boost::asio::any_io_executor blocking);

}  // namespace corvanta::server
