#include "server/direct_tls.hpp"

#include <cstdio>
#include <exception>

#include "async/blocking.hpp"
#include "acme/cert_checks.hpp"
#include "acme/cert_files.hpp"
#include "acme/node_identity.hpp"

namespace corvanta::server {

namespace {

void print_tls_line(const std::string& text) {
  std::string line = "[corvanta:tls] " + text + "\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

// The stored "cert.pem" for the node-id choice; an unreadable one counts as none.
struct ReadStoredCert {
  std::filesystem::path path;
  std::optional<std::string> operator()() const {
    auto text = acme::read_optional_file(path);
    return text ? *text : std::nullopt;
  }
};

// Judges the stored pair and loads it when it is usable and matches. The
// result is the line to print, or none.
struct LoadStoredPair {
  std::filesystem::path dir;
  std::string wanted_name;
  std::shared_ptr<mux::DynamicCertResolver> holder;
  std::optional<std::string> operator()() const {
    auto cert = acme::read_optional_file(dir / acme::kCertFile);
    if (!cert) return "certificate on disk unusable: " + cert.error();
    auto key = acme::read_optional_file(dir / acme::kKeyFile);
    if (!key) return "certificate on disk unusable: " + key.error();
    if (!cert->has_value() || !key->has_value()) return std::nullopt;
    if (!acme::cert_usable(**cert, {wanted_name}, acme::unix_now_secs())) return std::nullopt;
    if (!acme::cert_matches_key(**cert, **key))
      return "cert.pem and key.pem in " + dir.string() +
             " do not match; no certificate until the next issuance";
    auto loaded = holder->load_certified_key(**cert, **key);
    if (!loaded) return "certificate on disk unusable: " + loaded.error();
    return std::nullopt;
  }
};

}  // namespace

boost::asio::awaitable<std::optional<std::string>> load_direct_certificate(
    const ServerConfig& working, std::filesystem::path tls_dir,
    std::shared_ptr<mux::DynamicCertResolver> holder, boost::asio::any_io_executor blocking) {
  // The folder is owner-only; temporary files of a write cut short go first.
  try {
    auto job = [tls_dir] {
      if (acme::ensure_tls_dir(tls_dir)) acme::sweep_temporary_files(tls_dir);
    };
    co_await async::run_blocking(blocking, std::move(job));
  } catch (const std::exception&) {
    // The node secret's own write reports what is wrong with the folder.
  }
  // Arguments of co_await are named: g++ 12 destroys some temporaries there twice.
  const std::filesystem::path secret_path = tls_dir / acme::kNodeSecretFile;
  auto secret = co_await acme::load_or_create_node_secret(blocking, secret_path);
  if (!secret) {
    print_tls_line("node secret unavailable: " + secret.error());
    co_return std::nullopt;
  }

  std::optional<std::string> stored;
  try {
    ReadStoredCert read_job;
    read_job.path = tls_dir / acme::kCertFile;
    stored = co_await async::run_blocking(blocking, std::move(read_job));
  } catch (const std::exception&) {
    stored.reset();
  }
  std::string id = co_await acme::resolve_node_id(blocking, *secret, stored, working.direct_domain);

  LoadStoredPair job;
  job.dir = tls_dir;
  job.wanted_name = acme::wanted_cert_name(id, working.direct_domain);
  job.holder = holder;
  std::optional<std::string> problem;
  try {
    problem = co_await async::run_blocking(blocking, std::move(job));
  } catch (const std::exception& e) {
    problem = "certificate on disk unusable: " + std::string(e.what());
  }
  if (problem) print_tls_line(*problem);
  co_return id;
}

}  // namespace corvanta::server
