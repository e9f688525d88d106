#include "acme/node_identity.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <span>
#include <stdexcept>

#include "async/blocking.hpp"
#include "acme/cert_checks.hpp"
#include "acme/cert_files.hpp"
#include "acme/crypto.hpp"
#include "lib/base64.hpp"
#include "lib/hex.hpp"
#include "lib/white_space.hpp"
#include "net_guard/address.hpp"
#include "platform/platform.hpp"

namespace corvanta::acme {
namespace {

// Shared with the coordinator, which derives the same id from the secret.
constexpr std::string_view kNodeIdSalt = "corvanta:node-id:v2";
static_assert(kNodeIdSalt.size() == 19);
constexpr int kNodeIdRounds = 100000;
constexpr std::size_t kNodeIdWidth = 13;
constexpr std::size_t kSecretBytes = 32;

bool secret_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

}  // namespace

bool is_node_secret(std::string_view text) {
  if (text.size() < 32 || text.size() > 128) return false;
  for (unsigned char c : text) {
    if (!secret_char(c)) return false;
  }
  return true;
}

Result<std::string> load_or_create_node_secret(const std::filesystem::path& path) {
  auto existing = read_optional_file(path);
  if (!existing) return err(std::move(existing).error());
  if (existing->has_value()) {
    const std::string_view trimmed = trim_white_space(**existing);
    if (is_node_secret(trimmed)) return std::string(trimmed);
  }
  std::array<std::uint8_t, kSecretBytes> raw{};
  if (!platform::os_random(raw)) return err(std::string("CSPRNG failure"));
  std::string secret = base64url(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
  if (auto written = write_file_atomic(path, secret + "\n", kOwnerOnlyMode); !written) {
    return err(std::move(written).error());
  }
  return secret;
}

boost::asio::awaitable<Result<std::string>> load_or_create_node_secret(
    boost::asio::any_io_executor blocking, std::filesystem::path path) {
  auto work = [path = std::move(path)]() -> Result<std::string> {
    try {
      return load_or_create_node_secret(path);
    } catch (const std::exception& e) {
      return err("node secret: " + std::string(e.what()));
    }
  };
  co_return co_await async::run_blocking(blocking, std::move(work));
}

std::string base36(std::uint64_t value, std::size_t width) {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string out;
  do {
    out.insert(out.begin(), kDigits[value % 36]);
    value /= 36;
  } while (value != 0);
  if (out.size() < width) out.insert(0, width - out.size(), '0');
  return out;
}

std::string node_id(std::string_view secret) {
  std::array<unsigned char, 8> out{};
  const int ok = PKCS5_PBKDF2_HMAC(secret.data(), static_cast<int>(secret.size()),
                                   reinterpret_cast<const unsigned char*>(kNodeIdSalt.data()),
                                   static_cast<int>(kNodeIdSalt.size()), kNodeIdRounds,
                                   EVP_sha256(), static_cast<int>(out.size()), out.data());
  if (ok != 1) throw std::runtime_error("PBKDF2 failed");
  std::uint64_t value = 0;
  for (unsigned char b : out) value = (value << 8) | b;
  return base36(value, kNodeIdWidth);
}

std::string legacy_node_id(std::string_view secret) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  if (EVP_Digest(secret.data(), secret.size(), digest.data(), &len, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  return hex_lower(digest.data(), 12);
}

std::string normalize_direct_domain(std::string_view domain) {
  std::string_view text = trim_white_space(domain);
  while (!text.empty() && text.back() == '.') text.remove_suffix(1);
  return ascii_lower(text);
}

std::string wanted_cert_name(std::string_view id, std::string_view domain) {
  return "*." + std::string(id) + "." + normalize_direct_domain(domain);
}

NodeIdChoice select_node_id(std::string_view secret, std::string_view domain,
                            const std::optional<std::string>& cert_pem) {
  std::string legacy = legacy_node_id(secret);
  std::string current = node_id(secret);
  if (cert_pem) {
    // Coverage only: with the time 0 the remaining lifetime plays no part.
    auto covers = [&](const std::string& id) {
      return !cert_needs_renewal(*cert_pem, {wanted_cert_name(id, domain)}, 0);
    };
    if (covers(legacy) && !covers(current)) return {std::move(legacy), NodeIdVersion::legacy};
  }
  return {std::move(current), NodeIdVersion::v2};
}

boost::asio::awaitable<std::string> resolve_node_id(boost::asio::any_io_executor blocking,
                                                    std::string secret,
                                                    std::optional<std::string> cert_pem,
                                                    std::string domain) {
  auto work = [secret, cert_pem = std::move(cert_pem), domain = std::move(domain)]() {
    return select_node_id(secret, domain, cert_pem).id;
  };
  std::optional<std::string> chosen;
  try {
    chosen = co_await async::run_blocking(blocking, std::move(work));
  } catch (...) {
    chosen.reset();
  }
  if (chosen) co_return std::move(*chosen);
  co_return legacy_node_id(secret);
}

bool is_node_id(std::string_view text) {
  return text.size() == kNodeIdWidth && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z');
         });
}

bool is_legacy_node_id(std::string_view text) {
  return text.size() == 24 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

namespace {

// ::ffff:a.b.c.d is the IPv4 address it carries.
IpAddress unmapped(const IpAddress& ip) {
  if (ip.family != IpAddress::Family::v6) return ip;
  for (int i = 0; i < 10; ++i)
    if (ip.bytes[i] != 0) return ip;
  if (ip.bytes[10] != 0xff || ip.bytes[11] != 0xff) return ip;
  IpAddress v4;
  v4.family = IpAddress::Family::v4;
  std::copy(ip.bytes.begin() + 12, ip.bytes.end(), v4.bytes.begin());
  return v4;
}

// RFC 5952 text; never the dotted tail, which only a mapped address gets.
std::string canonical_ipv6(const IpAddress& ip) {
  net_guard::address_v6::bytes_type raw;
  std::copy(ip.bytes.begin(), ip.bytes.end(), raw.begin());
  return net_guard::address_text(net_guard::address(net_guard::address_v6(raw)));
}

std::uint32_t ipv4_value(const IpAddress& ip) {
  return (std::uint32_t(ip.bytes[0]) << 24) | (std::uint32_t(ip.bytes[1]) << 16) |
         (std::uint32_t(ip.bytes[2]) << 8) | std::uint32_t(ip.bytes[3]);
}

}  // namespace

std::string dashed_ip_label(const IpAddress& given) {
  const IpAddress ip = unmapped(given);
  if (ip.family == IpAddress::Family::v4) {
    return std::to_string(ip.bytes[0]) + "-" + std::to_string(ip.bytes[1]) + "-" +
           std::to_string(ip.bytes[2]) + "-" + std::to_string(ip.bytes[3]);
  }
  std::string label = canonical_ipv6(ip);
  for (char& c : label)
    if (c == ':') c = '-';
  if (label.starts_with("--")) label.insert(label.begin(), '0');
  if (label.ends_with("--")) label.push_back('0');
  return label;
}

std::optional<std::string> direct_host_name(const IpAddress& given, std::string_view id,
                                            std::string_view domain) {
  const bool current = is_node_id(id);
  if (!current && !is_legacy_node_id(id)) return std::nullopt;
  const std::string zone = normalize_direct_domain(domain);
  if (zone.empty()) return std::nullopt;
  const IpAddress ip = unmapped(given);
  const bool base36_form = current && ip.family == IpAddress::Family::v4 && ip.bytes[0] != 0;
  std::string label = base36_form ? base36(ipv4_value(ip), 0) : dashed_ip_label(ip);
  return label + "." + std::string(id) + "." + zone;
}

std::optional<std::string> direct_host_name(std::string_view ip_text, std::string_view id,
                                            std::string_view domain) {
  auto ip = parse_ip_address(trim_white_space(ip_text));
  if (!ip) return std::nullopt;
  return direct_host_name(*ip, id, domain);
}

}  // namespace corvanta::acme
