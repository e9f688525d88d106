/*
 * Keeps a certificate for the node's direct domain on disk and hands it to the listener. The loop
 * sleeps, runs one pass, then either installs the result and clears the back-off or counts a
 * failure and waits longer. A pass goes in a fixed order: folder, node secret, stored files, node
 * id, HTTP client, keep test, and only then issuing and writing. File work and the choice of node
 * id go to the blocking pool, while the loop's counters stay in its own coroutine. One cancel
 * token ends the sleep or the pass early, and the retry file carries the back-off across restarts.
 */
#include "acme/renew.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "acme/cert_checks.hpp"
#include "acme/cert_files.hpp"
#include "acme/node_identity.hpp"
#include "async/blocking.hpp"
#include "async/timeout.hpp"
#include "lib/white_space.hpp"
#include "net_guard/transfer_pool.hpp"
#include "platform/platform.hpp"

namespace corvanta::acme {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
namespace fs = std::filesystem;

// The line is built whole first, so a single fputs call writes prefix, text and newline together.
void print_tls(const std::string& text) {
  const std::string line = "[corvanta:tls] " + text + "\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

// The whole trimmed value must be a decimal number above 0: " 60 " gives 60, while "60s", "+60",
// "0" and "-5" give none, which leaves the caller's default in place.
std::optional<std::int64_t> positive_env(const char* name) {
  auto value = platform::env(name);
  if (!value) return std::nullopt;
  const std::string_view text = trim_white_space(*value);
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n <= 0) return std::nullopt;
  return n;
}

// Runs op() and gives its value, or none when the shutdown token is raised
// first; the loser runs on to its next wait and its value is dropped.
template <class T>
awaitable<std::optional<T>> race_shutdown(async::CancelToken shutdown, std::function<awaitable<T>()> op) {
  if (shutdown.cancelled()) co_return std::nullopt;
  auto ex = co_await asio::this_coro::executor;
  // Shared by the cancel callback, the spawned coroutine and this one, because the loser may call
  // finish after this coroutine has returned.
  auto first = std::make_shared<async::detail::FirstOf<std::optional<T>>>();
  async::CancelRegistration registration = shutdown.on_cancel([first] { first->finish(std::nullopt); });
  asio::co_spawn(
      ex,
      [op = std::move(op), first]() -> awaitable<void> {
        std::optional<T> out;
        // An exception from op() would skip finish, and the detached spawn would swallow it,
        // leaving the waiter stuck until shutdown. The op passed in must therefore turn its
        // failures into values.
        out.emplace(co_await op());
        first->finish(std::move(out));
      },
      asio::detached);
  co_return co_await first->wait();
}

// An absent file is an empty optional here, not an error, so a first start with an empty folder
// goes on to issue.
struct StoredFiles {
  std::optional<std::string> cert;
  std::optional<std::string> key;
  std::optional<std::string> account_key;
};

// The files a pass judges, in this order; the first read error fails it.
Result<StoredFiles> read_stored_files(const fs::path& dir) {
  StoredFiles out;
  auto cert = read_optional_file(dir / kCertFile);
  if (!cert) return err(std::move(cert).error());
  auto key = read_optional_file(dir / kKeyFile);
  if (!key) return err(std::move(key).error());
  auto account = read_optional_file(dir / kAccountKeyFile);
  if (!account) return err(std::move(account).error());
  return StoredFiles{std::move(*cert), std::move(*key), std::move(*account)};
}

// Account key, certificate key, then the chain; each write atomic.
Status<> write_issued(const fs::path& dir, const ProvisionedCertificate& issued) {
  // Checked before the first write, so a mismatched pair never replaces files that are already on
  // disk.
  if (!cert_matches_key(issued.chain_pem, issued.key_pem))
    return err(std::string("issued ACME certificate does not match private key"));
  if (auto w = write_file_atomic(dir / kAccountKeyFile, issued.account_key_pem, kOwnerOnlyMode); !w) return w;
  if (auto w = write_file_atomic(dir / kKeyFile, issued.key_pem, kOwnerOnlyMode); !w) return w;
  // The chain goes last. If the pass stops after the key write, the old chain sits beside the new
  // key; when the two do not match, the keep test of the next pass turns them down and a new
  // certificate is issued. Unlike both keys, the chain gets the publicly readable mode.
  return write_file_atomic(dir / kCertFile, issued.chain_pem, kPublicReadMode);
}

// Builds a failure without a server delay, so failure_delay falls back to its own exponential
// schedule.
ProvisionError provision_failure(std::string text) { return ProvisionError{std::move(text), std::nullopt}; }

awaitable<ProvisionOutcome> provision_pass(std::shared_ptr<const DirectTlsConfig> c, async::CancelToken shutdown,
                                           std::optional<std::string> refused_chain) {
  const fs::path dir = c->tls_dir;
  // A placeholder that is overwritten by either the job's result or the catch branch.
  Status<> made = err(std::string());
  try {
    // Each job captures its inputs by value: it can still be running on the pool after the race
    // has abandoned this pass.
    auto job = [dir] { return ensure_tls_dir(dir); };
    made = co_await async::run_blocking(c->blocking, std::move(job));
  } catch (const std::exception& e) {
    made = err(std::string(e.what()));
  }
  if (!made) co_return provision_failure("create tls dir: " + made.error());

  const fs::path secret_path = dir / kNodeSecretFile;
  // The secret comes before everything else about identity, since the node id and the wanted
  // certificate name both derive from it.
  auto secret = co_await load_or_create_node_secret(c->blocking, secret_path);
  if (!secret) co_return provision_failure(std::move(secret).error());
  if (shutdown.cancelled()) co_return Stopped{};

  Result<StoredFiles> stored = err(std::string());
  try {
    auto job2 = [dir] { return read_stored_files(dir); };
    stored = co_await async::run_blocking(c->blocking, std::move(job2));
  } catch (const std::exception& e) {
    stored = err(std::string(e.what()));
  }
  if (!stored) co_return provision_failure(std::move(stored).error());

  // Normalised again here, so a value that is only white space or dots counts as no domain.
  const std::optional<std::string> domain =
      c->direct_domain && !normalize_direct_domain(*c->direct_domain).empty()
          ? std::optional<std::string>(normalize_direct_domain(*c->direct_domain))
          : std::nullopt;
  NodeIdChoice choice;
  try {
    // Runs on the pool because the current id takes 100000 PBKDF2 rounds. It needs the stored
    // certificate, which is why the files are read first.
    auto job3 = [s = *secret, d = domain.value_or(""), pem = stored->cert] { return select_node_id(s, d, pem); };
    choice = co_await async::run_blocking(c->blocking, std::move(job3));
  } catch (const std::exception&) {
    // The older id costs a single SHA-256, so it can be computed on this coroutine when the pool
    // job fails.
    choice = NodeIdChoice{legacy_node_id(*secret), NodeIdVersion::legacy};
  }
  if (shutdown.cancelled()) co_return Stopped{};

  std::optional<AcmeHttp> http;
  if (c->preset_client) {
    http.emplace(c->preset_client, UrlPolicy{false, false});
  } else {
    // Transfers on the outbound threads, never the database's pool.
    auto built = acme_http_client(net_guard::transfer_executor(), c->allow_loopback, net_guard::transfer_gate());
    if (!built) co_return provision_failure(std::move(built).error());
    http.emplace(std::move(*built));
  }

  // Keep test: a certificate and key on disk that still serve the wanted name.
  if (domain && stored->cert && stored->key && stored->cert != refused_chain) {
    const std::string wanted = wanted_cert_name(choice.id, *domain);
    // With the default of 2592000 seconds, the test asks for renewal 30 days ahead of expiry. The
    // key match also catches a chain and key left over from different issues.
    if (!cert_needs_renewal(*stored->cert, {wanted}, unix_now_secs(), c->renew_before_secs) &&
        cert_matches_key(*stored->cert, *stored->key)) {
      ProvisionedCertificate kept;
      kept.node_id = choice.id;
      kept.version = choice.version;
      kept.domain = *domain;
      kept.chain_pem = *stored->cert;
      kept.key_pem = *stored->key;
      // A missing account key is no reason to issue again; the kept result just carries an empty
      // string.
      kept.account_key_pem = stored->account_key.value_or("");
      // Nothing was issued in this branch, so the public address is asked for separately.
      kept.public_address = co_await probe_public_address(*http, c->coordinator_url);
      co_return kept;
    }
  }

  IssueInputs in;
  in.coordinator_url = c->coordinator_url;
  in.node_secret = *secret;
  in.version = choice.version;
  in.domain = domain;
  in.account_key_pem = stored->account_key;
  in.poll_interval = c->poll_interval;
  in.poll_limit = c->poll_limit;
  in.blocking = c->blocking;
  in.cancel = shutdown;
  auto issued = co_await issue_certificate(*http, std::move(in));
  // Shutdown is looked at before the result, so an issue cut short by the token ends as Stopped
  // and is not counted as a failed attempt.
  if (shutdown.cancelled()) co_return Stopped{};
  if (!issued) co_return std::move(issued).error();

  // The write step runs to its end on the pool even when the pass is abandoned.
  Status<> written = err(std::string());
  try {
    // The job gets its own copy because `issued` is still returned after the write.
    auto job4 = [dir, cert = *issued] { return write_issued(dir, cert); };
    written = co_await async::run_blocking(c->blocking, std::move(job4));
  } catch (const std::exception& e) {
    co_return provision_failure("certificate write task: " + std::string(e.what()));
  }
  if (!written) co_return provision_failure(std::move(written).error());
  co_return std::move(*issued);
}

void publish_if_changed(DirectTlsSender& sender, const DirectTlsState& value) { sender.send_if_changed(value); }

}  // namespace

// The loopback switch is overwritten on each call, while the three durations change only when
// their variable holds a positive number.
void apply_test_switches(DirectTlsConfig& config) {
  config.allow_loopback = loopback_allowed_by_env();
  if (auto n = positive_env("CORVANTA_TEST_TLS_RENEW_SECS")) config.renew_interval = std::chrono::seconds(*n);
  if (auto n = positive_env("CORVANTA_TEST_TLS_RETRY_SECS")) config.retry_base = std::chrono::seconds(*n);
  if (auto n = positive_env("CORVANTA_TEST_TLS_RENEW_BEFORE_SECS")) config.renew_before_secs = *n;
}

awaitable<ProvisionOutcome> provision_certificate(std::shared_ptr<const DirectTlsConfig> config,
                                                  async::CancelToken shutdown,
                                                  std::optional<std::string> refused_chain) {
  // Captures by value, since the pass may outlive this coroutine once shutdown has won the race.
  std::function<awaitable<ProvisionOutcome>()> op = [config, shutdown, refused_chain]() -> awaitable<ProvisionOutcome> {
    // Turning exceptions into a ProvisionError guarantees that the race gets a value from the pass
    // and that the loop backs off instead of hanging.
    try {
      co_return co_await provision_pass(config, shutdown, refused_chain);
    } catch (const std::exception& e) {
      co_return provision_failure("provisioning pass: " + std::string(e.what()));
    }
  };
  auto outcome = co_await race_shutdown<ProvisionOutcome>(shutdown, std::move(op));
  if (!outcome) co_return Stopped{};
  co_return std::move(*outcome);
}

// Takes the first two words split by white space and ignores the rest: "3 1700000000\n" gives
// attempts 3 and next 1700000000. Fewer than two words, or one that is not a whole number, gives 0
// 0.
RetryState parse_retry_state(std::string_view text) {
  std::array<std::string_view, 2> pieces;
  std::size_t found = 0;
  std::size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (found < 2 && i < text.size()) {
    while (i < text.size() && space(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !space(text[i])) ++i;
    // The test drops the empty piece that trailing white space would otherwise add.
    if (i > start) pieces[found++] = text.substr(start, i - start);
  }
  if (found < 2) return {};
  std::array<std::int64_t, 2> values{};
  for (std::size_t k = 0; k < 2; ++k) {
    std::string_view p = pieces[k];
    if (p.starts_with('+')) p.remove_prefix(1);
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), values[k]);
    // from_chars takes a minus but no plus, so one plus is stripped above. "+5" reads as 5, but
    // "+-5" would turn into a valid "-5" and is refused by its prefix.
    if (p.empty() || ec != std::errc() || end != p.data() + p.size() || pieces[k].starts_with("+-")) return {};
  }
  RetryState out;
  // A count outside the 32-bit range becomes 0 without discarding the timestamp, so the stored
  // wait still applies.
  out.attempts = values[0] >= 0 && values[0] <= 4294967295LL ? static_cast<std::uint32_t>(values[0]) : 0;
  out.next = values[1];
  return out;
}

RetryState read_retry_state(const fs::path& tls_dir) {
  // Two layers: the outer result fails on a read error, the inner optional is empty when there is
  // no file. Both mean starting without back-off.
  auto text = read_optional_file(tls_dir / kRetryFile);
  if (!text || !text->has_value()) return {};
  return parse_retry_state(**text);
}

void save_retry_state(const fs::path& tls_dir, std::uint32_t attempts, std::int64_t next) {
  const fs::path path = tls_dir / kRetryFile;
  // The format is what parse_retry_state reads back: the count, a space, Unix seconds and a
  // newline.
  if (attempts > 0) {
    auto written =
        write_file_atomic(path, std::to_string(attempts) + " " + std::to_string(next) + "\n", kOwnerOnlyMode);
    if (!written) print_tls("cannot save ACME retry state: " + written.error());
    return;
  }
  std::error_code ec;
  // Removing a file that is not there sets no error, so repeated successes print nothing.
  fs::remove(path, ec);
  if (ec) print_tls("cannot save ACME retry state: remove " + path.string() + ": " + ec.message());
}

// With base 300, three failures and jitter 0.5 the sum is 300 × 4 = 1200 s, times 1.1 = 1320 s.
// Five failures would give 4800 s, cut to 3600 s before the jitter, so the longest wait at that
// base is 4320 s.
std::chrono::nanoseconds failure_delay(std::uint32_t attempts, std::optional<std::uint64_t> server_delay_secs,
                                       double jitter, std::chrono::seconds base) {
  long double secs = 0;
  double factor = 1;
  if (server_delay_secs) {
    secs = static_cast<long double>(*server_delay_secs);
    // The absolute value only ever lengthens a delay set by the server: 60 s with jitter -0.5
    // becomes 66 s, never less than was asked.
    factor = 1 + 0.2 * std::fabs(jitter);
  } else {
    // Bounding the exponent keeps the shift inside 32 bits however large the count is. The result
    // does not suffer, as from an exponent of 4 on (factor 16) the cap of 12 already decides.
    const unsigned n = std::min<std::uint32_t>(attempts == 0 ? 0 : attempts - 1, 16);
    const long double raw = static_cast<long double>(base.count()) * static_cast<long double>(1u << n);
    secs = std::min<long double>(raw, static_cast<long double>(base.count()) * 12);
    factor = 1 + 0.2 * jitter;
  }
  const long double ns = secs * factor * 1e9L;
  if (ns <= 0) return std::chrono::nanoseconds(0);
  // A huge server delay is clamped here, because converting an out-of-range floating value to an
  // integer is undefined.
  if (ns >= static_cast<long double>(std::numeric_limits<std::int64_t>::max()))
    return std::chrono::nanoseconds::max();
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(ns)));
}

double random_jitter() {
  std::array<std::uint8_t, 4> raw{};
  // With 0 the delay is simply used without spread, so a failing random source does not stop the
  // retries.
  if (!platform::os_random(raw)) return 0;
  const std::uint32_t v = (std::uint32_t(raw[0]) << 24) | (std::uint32_t(raw[1]) << 16) |
                          (std::uint32_t(raw[2]) << 8) | std::uint32_t(raw[3]);
  // Maps the full 32-bit range linearly: 0 gives -1 and 4294967295 gives 1.
  return static_cast<double>(v) / 4294967295.0 * 2 - 1;
}

// Picks the largest unit that leaves a whole part of at least 1; negative durations print as
// "0ns".
std::string format_duration(std::chrono::nanoseconds d) {
  const std::int64_t ns = std::max<std::int64_t>(0, d.count());
  auto with_fraction = [](std::int64_t whole, std::int64_t frac, int digits, const char* unit) {
    std::string out = std::to_string(whole);
    if (frac != 0) {
      std::string f = std::to_string(frac);
      // Restores the zeros to_string drops: 1050000000 ns has a fraction of 50000000, padded to
      // "050000000" and trimmed to "05", which gives "1.05s" and not "1.5s".
      f.insert(0, static_cast<std::size_t>(digits) - f.size(), '0');
      while (!f.empty() && f.back() == '0') f.pop_back();
      out += "." + f;
    }
    return out + unit;
  };
  if (ns >= 1'000'000'000) return with_fraction(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
  if (ns >= 1'000'000) return with_fraction(ns / 1'000'000, ns % 1'000'000, 6, "ms");
  if (ns >= 1'000) return with_fraction(ns / 1'000, ns % 1'000, 3, "\xC2\xB5s");
  return std::to_string(ns) + "ns";
}

awaitable<void> renew_loop(std::shared_ptr<const DirectTlsConfig> config, async::CancelToken shutdown,
                           CertInstaller install, std::shared_ptr<DirectTlsSender> state) {
  const fs::path dir = config->tls_dir;
  RetryState retry;
  try {
    auto job5 = [dir] { return read_retry_state(dir); };
    retry = co_await async::run_blocking(config->blocking, std::move(job5));
  } catch (const std::exception&) {
    retry = {};
  }
  std::uint32_t attempts = retry.attempts;
  std::int64_t next = retry.next;
  std::chrono::nanoseconds wait{0};
  // A stored time in the past leaves the wait at 0 and the first pass runs at once. A future one
  // is honoured for at most an hour, so a timestamp far ahead, for instance after a clock change,
  // cannot hold the node back for days.
  if (const std::int64_t now = unix_now_secs(); next > now) {
    wait = std::chrono::seconds(std::min<std::int64_t>(next - now, 3600));
    print_tls(std::to_string(attempts) + " failed ACME attempts before this start; next in " + format_duration(wait));
  }
  // A failed save is only printed: the counters in memory still drive this run, and just the
  // memory across a restart is lost.
  auto save = [&](std::uint32_t a, std::int64_t n) -> awaitable<void> {
    try {
      auto job6 = [dir, a, n] { save_retry_state(dir, a, n); };
      co_await async::run_blocking(config->blocking, std::move(job6));
    } catch (const std::exception& e) {
      print_tls("cannot save ACME retry state: " + std::string(e.what()));
    }
  };
  // Held in memory only, so after a restart a refused chain on disk is offered to the listener
  // once more.
  std::optional<std::string> refused_chain;
  for (;;) {
    // A false result means shutdown was raised during the sleep.
    if (!co_await async::sleep_for(wait, shutdown)) co_return;
    ProvisionOutcome outcome = co_await provision_certificate(config, shutdown, refused_chain);
    // The token is checked as well because a pass can finish just as shutdown arrives; its
    // certificate is then not installed.
    if (std::holds_alternative<Stopped>(outcome) || shutdown.cancelled()) co_return;

    std::optional<ProvisionError> failed;
    if (auto* cert = std::get_if<ProvisionedCertificate>(&outcome)) {
      // Kept certificates pass through here too, so each successful pass hands the listener a
      // chain, newly issued or not.
      auto loaded = install(cert->chain_pem, cert->key_pem);
      if (loaded) {
        refused_chain.reset();
        attempts = 0;
        next = 0;
        co_await save(0, 0);
        // Starts from a copy of the current state, so fields this pass has no news about keep
        // their values. That is also why an address probe without a result does not erase a known
        // address.
        DirectTlsState now = state->borrow();
        now.node_id = cert->node_id;
        now.domain = cert->domain;
        now.certificate_loaded = true;
        now.attempt_finished = true;
        if (cert->public_address) now.public_address = cert->public_address;
        publish_if_changed(*state, now);
        wait = config->renew_interval;
        continue;
      }
      // A certificate the listener will not serve is no success: back off
      // and issue anew instead of keeping it.
      print_tls("failed to load certificate: " + loaded.error());
      refused_chain = cert->chain_pem;
      failed = ProvisionError{"the listener refused the certificate", std::nullopt};
    } else {
      failed = std::get<ProvisionError>(std::move(outcome));
    }

    // Stops at the maximum, as wrapping to 0 would make the save delete the retry file and restart
    // the back-off.
    if (attempts < std::numeric_limits<std::uint32_t>::max()) ++attempts;
    const auto delay = failure_delay(attempts, failed->retry_after_secs, random_jitter(), config->retry_base);
    // Fractions are cut off, so a delay of 362.5 s is stored as 362 s while this process still
    // sleeps the full time.
    const std::int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(delay).count();
    const std::int64_t stamp = unix_now_secs();
    // The comparison subtracts from the maximum so that the check itself cannot overflow; `secs`
    // is never negative because failure_delay returns at least 0.
    next = stamp > std::numeric_limits<std::int64_t>::max() - secs ? std::numeric_limits<std::int64_t>::max()
                                                                    : stamp + secs;
    co_await save(attempts, next);
    print_tls("ACME attempt failed, retry in " + format_duration(delay) + ": " + failed->message);
    // Readers woken by this see the retry state already saved.
    DirectTlsState now = state->borrow();
    // certificate_loaded is left alone: a failed renewal does not unload what an earlier pass
    // installed.
    now.attempt_finished = true;
    publish_if_changed(*state, now);
    wait = delay;
  }
}

void spawn_renew_loop(const asio::any_io_executor& ex, DirectTlsConfig config, async::WatchReceiver<bool> shutdown,
                      CertInstaller install, std::shared_ptr<DirectTlsSender> state) {
  // Bridges the watch channel to the cancel token the loop understands; the watcher and the loop
  // share this signal.
  async::CancelSignal stop;
  // The stop value turned true, or its sender is gone: the loop ends.
  asio::co_spawn(
      ex,
      [rx = std::move(shutdown), stop]() mutable -> awaitable<void> {
        // The current value is read before waiting, so a stop set before this call also ends the
        // loop.
        while (!rx.borrow()) {
          if (!co_await rx.changed()) break;
        }
        stop.cancel();
      },
      asio::detached);
  // Made shared and const, so the loop and each pass read one configuration that stays alive as
  // long as any of them needs it.
  auto shared = std::make_shared<const DirectTlsConfig>(std::move(config));
  asio::co_spawn(ex, renew_loop(std::move(shared), stop.token(), std::move(install), std::move(state)),
                 asio::detached);
}

}  // namespace corvanta::acme
