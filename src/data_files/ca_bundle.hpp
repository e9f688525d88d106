#pragma once
// The trust anchors of the service's own outbound TLS clients: the bundle
// named by SSL_CERT_FILE, else the system's, else a built-in one written to
// "ca-bundle.pem" in the data directory. SSL_CERT_FILE is pointed at the
// chosen bundle so every TLS client created later finds it.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.hpp"

namespace corvanta {

// The built-in bundle (PEM certificates) and its SHA-256 in lower-case hex.
std::string_view embedded_ca_bundle();
std::string_view embedded_ca_bundle_sha256();

// Where the system keeps its bundle, in the order they are tried.
const std::vector<std::filesystem::path>& system_ca_bundle_paths();

// First match wins: `ssl_cert_file` (trimmed) naming a regular file; the
// first regular file of `system_paths`; else "ca-bundle.pem" in `data_dir`,
// kept when its content is the built-in bundle and otherwise (re)written
// through "ca-bundle.pem.tmp" and a rename. Errors are system error texts.
Result<std::filesystem::path> locate_ca_bundle(
    const std::filesystem::path& data_dir, const std::optional<std::string>& ssl_cert_file,
    const std::vector<std::filesystem::path>& system_paths);
// As above with system_ca_bundle_paths().
Result<std::filesystem::path> locate_ca_bundle(const std::filesystem::path& data_dir,
                                               const std::optional<std::string>& ssl_cert_file);

// locate_ca_bundle with the current SSL_CERT_FILE, then sets SSL_CERT_FILE to
// the result unless it already names that path.
Result<std::filesystem::path> ensure_ca_bundle(const std::filesystem::path& data_dir);

// SHA-256 of a file's content in lower-case hex; none when it cannot be read.
std::optional<std::string> file_sha256_hex(const std::filesystem::path& file);

}  // namespace corvanta
