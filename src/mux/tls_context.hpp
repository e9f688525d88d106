#pragma once
// The listener's TLS server configuration: TLS 1.2 (ECDHE with AES-GCM or
// ChaCha20-Poly1305 only) and 1.3, no client certificates, ALPN "h2" then
// "http/1.1", and the certificate set on each connection's own SSL object
// from the resolver at handshake time (the shared context itself never
// changes).
#include <utility>

#include <boost/asio/ssl/context.hpp>

#include <memory>

#include "lib/result.hpp"
#include "mux/cert_resolver.hpp"

namespace corvanta::mux {

Result<std::shared_ptr<boost::asio::ssl::context>, std::string> make_tls_context(
    std::shared_ptr<DynamicCertResolver> resolver);

}  // namespace corvanta::mux
