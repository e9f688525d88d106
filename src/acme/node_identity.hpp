#pragma once
// The node identity of the direct-TLS scheme: a random node secret kept in
// the "tls" folder, and the public node id derived from it. The id names the
// installation under the direct domain ("*.<id>.<domain>").
#include <utility>  // before Asio (g++ 12)

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "acme/cert_files.hpp"  // kNodeSecretFile
#include "lib/ip_text.hpp"
#include "lib/result.hpp"

namespace corvanta::acme {

// 32 to 128 bytes, each an ASCII letter or digit, '-' or '_'.
bool is_node_secret(std::string_view text);

// The trimmed secret of the file when it passes is_node_secret; otherwise
// (missing or unfit) a new one, 32 random bytes as unpadded URL-safe base64,
// is written to the file with owner-only permissions and returned. Errors:
// the file's read error (the file is then left alone), "CSPRNG failure", or
// the write error. Blocking; the second form runs on `blocking`.
Result<std::string> load_or_create_node_secret(const std::filesystem::path& path);
boost::asio::awaitable<Result<std::string>> load_or_create_node_secret(
    boost::asio::any_io_executor blocking, std::filesystem::path path);

// The current derivation: PBKDF2-HMAC-SHA256 of the secret (100000 rounds,
// 8 bytes) in base 36, 13 characters of [0-9a-z]. CPU-heavy: call it where
// blocking is allowed.
std::string node_id(std::string_view secret);
// The older derivation: the first 12 bytes of SHA-256 of the secret in hex.
std::string legacy_node_id(std::string_view secret);

// Lower-case base-36 digits of `value`, left-padded with '0' to `width`.
std::string base36(std::uint64_t value, std::size_t width);

// Trimmed, trailing dots removed, ASCII lower-cased; empty means none.
std::string normalize_direct_domain(std::string_view domain);
// "*." + node id + "." + the normalised domain.
std::string wanted_cert_name(std::string_view node_id, std::string_view domain);

enum class NodeIdVersion { legacy, v2 };
struct NodeIdChoice {
  std::string id;
  NodeIdVersion version = NodeIdVersion::v2;
};

// The current id, unless the stored certificate covers the older id's name
// and not the current one's: an installation keeps the older id until its
// certificate stops covering it. Blocking.
NodeIdChoice select_node_id(std::string_view secret, std::string_view domain,
                            const std::optional<std::string>& cert_pem);

// select_node_id on `blocking`; never fails: when that work cannot finish,
// the older id, computed here.
boost::asio::awaitable<std::string> resolve_node_id(boost::asio::any_io_executor blocking,
                                                    std::string secret,
                                                    std::optional<std::string> cert_pem,
                                                    std::string domain);

// A version-2 id: exactly 13 characters of [0-9a-z].
bool is_node_id(std::string_view text);
// An older id: exactly 24 characters of [0-9a-f].
bool is_legacy_node_id(std::string_view text);

// The address as a host-name label: IPv4 octets joined by '-'; IPv6 in its
// canonical text (lower-case hex, the longest run of two or more zero groups
// as "::") with ':' replaced by '-', and a '0' put before a leading or after
// a trailing "--". An IPv4-mapped IPv6 address is labelled as its IPv4.
std::string dashed_ip_label(const IpAddress& ip);

// IP label + "." + node id + "." + normalised domain. The label is the
// address in base 36 for a version-2 id and an IPv4 address whose first
// octet is not 0, else the dashed form. None for a node id of neither form
// or an empty domain.
std::optional<std::string> direct_host_name(const IpAddress& ip, std::string_view node_id,
                                            std::string_view domain);
// The same for an address written as text; none when it does not parse.
std::optional<std::string> direct_host_name(std::string_view ip_text, std::string_view node_id,
                                            std::string_view domain);

}  // namespace corvanta::acme
