/*
 * Picks one PEM bundle for outbound TLS and makes the process environment name it.
 * ensure_ca_bundle reads SSL_CERT_FILE, passes it to locate_ca_bundle and writes the answer back.
 * The search touches the data directory only when neither the variable nor a system path gives a
 * file; an intact earlier copy there is reused. The variable is how later TLS clients learn the
 * result, so ensure_ca_bundle has to run before they are created.
 */
#include "data_files/ca_bundle.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <system_error>

#include "lib/hex.hpp"
#include "lib/white_space.hpp"
#include "platform/platform.hpp"

namespace corvanta {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSslCertFile = "SSL_CERT_FILE";

bool names_regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The bundle on disk is ours only when its bytes are exactly the built-in
// ones: a truncated or altered file of the same size must not be trusted.
bool holds_embedded_bundle(const fs::path& file) {
  std::error_code ec;
  auto size = fs::file_size(file, ec);
  // The cheap size check comes first, so a file of another length is rejected without being read
  // and hashed.
  if (ec || size != embedded_ca_bundle().size()) return false;
  auto digest = file_sha256_hex(file);
  return digest && *digest == embedded_ca_bundle_sha256();
}

Status<std::string> write_embedded_bundle(const fs::path& target) {
  // The bytes go to a sibling file first, so the rename stays within one directory and the target
  // name never shows a half-written bundle.
  fs::path tmp = target;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return err(std::error_code(errno, std::generic_category()).message());
    auto bundle = embedded_ca_bundle();
    out.write(bundle.data(), static_cast<std::streamsize>(bundle.size()));
    // Flushing pushes the buffered bytes out now, so a full disk shows in the check below and not
    // in the destructor, which would drop the error.
    out.flush();
    if (!out) {
      auto text = std::error_code(errno, std::generic_category()).message();
      out.close();
      std::error_code ignored;
      fs::remove(tmp, ignored);
      return err(text);
    }
  }
  std::error_code ec;
  fs::rename(tmp, target, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return err(ec.message());
  }
  return ok_unit();
}

void set_ssl_cert_file(const fs::path& path) {
#ifdef _WIN32
  _putenv_s(kSslCertFile, path.string().c_str());
#else
  ::setenv(kSslCertFile, path.c_str(), 1);
#endif
}

}  // namespace

const std::vector<fs::path>& system_ca_bundle_paths() {
  static const std::vector<fs::path> paths = {
      "/etc/ssl/certs/ca-certificates.crt",
      "/etc/pki/tls/certs/ca-bundle.crt",
      "/etc/ssl/cert.pem",
  };
  return paths;
}

std::optional<std::string> file_sha256_hex(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
  std::array<char, 64 * 1024> buf;
  while (in) {
    // The last read is usually short and sets the fail bit, so gcount decides what is hashed:
    // 100,000 bytes arrive as 65,536 and then 34,464, after which the loop ends.
    in.read(buf.data(), buf.size());
    auto got = in.gcount();
    if (got > 0 && EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(got)) != 1)
      return std::nullopt;
  }
  if (in.bad()) return std::nullopt;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) return std::nullopt;
  return hex_lower(md, len);
}

Result<fs::path> locate_ca_bundle(const fs::path& data_dir,
                                  const std::optional<std::string>& ssl_cert_file,
                                  const std::vector<fs::path>& system_paths) {
  // A variable that is blank or names no regular file is passed over without an error.
  if (ssl_cert_file) {
    auto trimmed = trim_white_space(*ssl_cert_file);
    if (!trimmed.empty() && names_regular_file(fs::path(std::string(trimmed))))
      return fs::path(std::string(trimmed));
  }
  for (const auto& p : system_paths)
    if (names_regular_file(p)) return p;

  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec) return err(ec.message());
  fs::path target = data_dir / "ca-bundle.pem";
  if (holds_embedded_bundle(target)) return target;
  if (auto w = write_embedded_bundle(target); !w) return err(std::move(w).error());
  return target;
}

Result<fs::path> locate_ca_bundle(const fs::path& data_dir,
                                  const std::optional<std::string>& ssl_cert_file) {
  return locate_ca_bundle(data_dir, ssl_cert_file, system_ca_bundle_paths());
}

Result<fs::path> ensure_ca_bundle(const fs::path& data_dir) {
  auto current = platform::env(kSslCertFile);
  auto located = locate_ca_bundle(data_dir, current);
  if (!located) return located;
  // The raw value is compared, so a value with spaces around /a.pem differs from the located
  // /a.pem and is rewritten trimmed.
  if (!current || fs::path(*current) != *located) set_ssl_cert_file(*located);
  return located;
}

}  // namespace corvanta
