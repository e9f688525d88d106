#pragma once
// Certificate provisioning and the renewal loop: a pass keeps the
// certificate on disk while it serves, else issues a new one and writes it;
// the loop runs a pass at start and every 12 hours, backs off after
// failures (remembered across restarts in "acme-retry"), installs every
// good certificate in the listener and publishes the node's DirectTlsState.
#include <utility>  // before Asio (g++ 12)

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "acme/client.hpp"
#include "acme/coordinator.hpp"
#include "async/cancel.hpp"
#include "async/watch.hpp"
#include "lib/ip_text.hpp"
#include "lib/result.hpp"
#include "net_guard/http_client.hpp"

namespace corvanta::acme {

// The node's direct-TLS state; one writer (the renewal task), read by the
// URL set through a watch channel.
struct DirectTlsState {
  std::optional<std::string> node_id;  // none while unknown
  std::optional<std::string> domain;   // normalised
  bool certificate_loaded = false;     // never goes back to false
  bool attempt_finished = false;       // a pass has ended, whatever its result
  std::optional<IpAddress> public_address;
  bool operator==(const DirectTlsState&) const = default;
};
using DirectTlsSender = async::WatchSender<DirectTlsState>;

struct DirectTlsConfig {
  std::filesystem::path tls_dir;
  std::string coordinator_url;
  std::optional<std::string> direct_domain;  // normalised; none when empty
  std::chrono::steady_clock::duration poll_interval = std::chrono::seconds(1);
  std::uint64_t poll_limit = 45;
  // Replaces the pass's own client and lifts the https rule (tests).
  std::shared_ptr<const net_guard::HttpClient> preset_client;
  bool allow_loopback = false;  // DIRECT_TLS_ALLOW_LOOPBACK
  // Test switches (see apply_test_switches); these are the real values.
  std::chrono::seconds renew_interval{43200};
  std::chrono::seconds retry_base{300};
  std::int64_t renew_before_secs = 2'592'000;
  boost::asio::any_io_executor blocking;  // file, key and node-id work
};

// The test switches, read from the environment, default off:
// CORVANTA_TEST_TLS_RENEW_SECS (the wait after a success),
// CORVANTA_TEST_TLS_RETRY_SECS (the first back-off; the cap stays 12 times
// it) and CORVANTA_TEST_TLS_RENEW_BEFORE_SECS (how long before expiry a new
// certificate is issued). DIRECT_TLS_ALLOW_LOOPBACK=1 lets loopback
// coordinator and ACME URLs through.
void apply_test_switches(DirectTlsConfig& config);

struct Stopped {};
using ProvisionOutcome = std::variant<ProvisionedCertificate, ProvisionError, Stopped>;

// One pass, racing the shutdown token. `refused_chain`: a chain the
// listener refused before, which is never kept. Blocking work runs on the
// config's pool.
boost::asio::awaitable<ProvisionOutcome> provision_certificate(std::shared_ptr<const DirectTlsConfig> config,
                                                               async::CancelToken shutdown,
                                                               std::optional<std::string> refused_chain = {});

struct RetryState {
  std::uint32_t attempts = 0;
  std::int64_t next = 0;
};
// "acme-retry" of the folder; a missing, unreadable or malformed file is 0 0.
RetryState read_retry_state(const std::filesystem::path& tls_dir);
RetryState parse_retry_state(std::string_view text);
// Written with attempts above 0, removed at 0; a failure is printed.
void save_retry_state(const std::filesystem::path& tls_dir, std::uint32_t attempts, std::int64_t next);

// The back-off after the `attempts`-th failure in a row: the server's delay,
// else base × 2^(attempts-1) capped at 12 × base; times 1 + 0.2|j| for a
// server delay and 1 + 0.2j otherwise, j in [-1, 1].
std::chrono::nanoseconds failure_delay(std::uint32_t attempts, std::optional<std::uint64_t> server_delay_secs,
                                       double jitter, std::chrono::seconds base = std::chrono::seconds(300));
// A uniform value in [-1, 1] from the OS random source; 0 when it fails.
double random_jitter();
// "3600s", "362.5s", "250ms", "1.5µs", "7ns".
std::string format_duration(std::chrono::nanoseconds d);

// Installs a chain and key in the listener; the error is the listener's.
using CertInstaller = std::function<Status<std::string>(const std::string& chain, const std::string& key)>;

// Starts the renewal loop on `ex` and returns at once. It ends when
// `shutdown` turns true (or its sender goes away).
void spawn_renew_loop(const boost::asio::any_io_executor& ex, DirectTlsConfig config,
                      async::WatchReceiver<bool> shutdown, CertInstaller install,
                      std::shared_ptr<DirectTlsSender> state);

// The loop body, for tests that await its end.
boost::asio::awaitable<void> renew_loop(std::shared_ptr<const DirectTlsConfig> config, async::CancelToken shutdown,
                                        CertInstaller install, std::shared_ptr<DirectTlsSender> state);

}  // namespace corvanta::acme
