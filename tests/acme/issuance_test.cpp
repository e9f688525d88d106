// Provisioning passes and the renewal loop against the scripted CA and
// coordinator: the protocol's success roads, its failures, and what the
// loop does with each.
#include <utility>  // before Asio (g++ 12)

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <atomic>

#include "acme/acme_test_support.hpp"
#include "acme/cert_checks.hpp"
#include "acme/cert_files.hpp"
#include "acme/coordinator.hpp"
#include "acme/crypto.hpp"
#include "acme/fake_ca.hpp"
#include "acme/node_identity.hpp"
#include "acme/renew.hpp"
#include "acme/script_server.hpp"
#include "lib/white_space.hpp"
#include "mux/cert_resolver.hpp"

namespace corvanta::acme {
namespace {

using namespace cv::acme_test;
using namespace std::chrono_literals;
using nlohmann::json;

// The fixture stores it with a trailing newline, while the tests expect it without one in requests
// and in node ids, so the reader has to trim the file.
const std::string kAccountSecret = "abcdefghijklmnopqrstuvwxyz0123456789-_AB";

// Each test has its own directory, pool and scripted CA. Since pass() builds a new config every
// time, two passes of one test share only the files under tls() and what the CA's script and
// request list hold. Members are destroyed in reverse order: the CA first, then the pool, and the
// directory last.
class Issuance : public ::testing::Test {
 protected:
  Issuance() {
    fs::create_directories(tls());
    put(tls() / kNodeSecretFile, kAccountSecret + "\n");
  }

  fs::path tls() const { return dir_.path() / "tls"; }

  // Tests that need a second CA take this config and overwrite coordinator_url; the rest, tls_dir
  // included, stays the same, so files of an earlier pass are still in play.
  std::shared_ptr<DirectTlsConfig> config() {
    auto c = std::make_shared<DirectTlsConfig>();
    c->tls_dir = tls();
    c->coordinator_url = ca.coordinator_url();
    c->direct_domain = "direct.test";
    // A short interval and a low limit let the case whose authorization stays pending reach its
    // time-out quickly.
    c->poll_interval = 5ms;
    c->poll_limit = 4;
    c->blocking = pool_.get_executor();
    // The loop tests sit through a real back-off, so this delay is part of their running time, and
    // the upper bound on the retry time in RefusedCertificateIsAFailureWithBackOffThenIssuedAgain
    // depends on it.
    c->retry_base = 1s;
    auto client = net_guard::HttpClient::build(true, pool_.get_executor());
    EXPECT_TRUE(client);
    c->preset_client = *client;
    return c;
  }

  // `refused` is a chain the listener would not load. Left empty, a usable certificate on disk may
  // be kept; given, that same chain must not be.
  ProvisionOutcome pass(std::optional<std::string> refused = std::nullopt) {
    return run_on(pool_, provision_certificate(config(), async::CancelToken(), std::move(refused)));
  }

  // The error of a pass that must fail.
  ProvisionError failure() {
    // ASSERT_* macros work only in functions returning void, so a wrong outcome is recorded with
    // EXPECT and an empty error is returned; the caller's comparisons then fail without an
    // exception from std::get.
    auto outcome = pass();
    EXPECT_TRUE(std::holds_alternative<ProvisionError>(outcome));
    if (auto* e = std::get_if<ProvisionError>(&outcome)) return *e;
    return {};
  }

  ProvisionedCertificate success() {
    auto outcome = pass();
    // Adds the error's text before the bare type check, so that a failed test shows why the pass
    // ended.
    if (auto* e = std::get_if<ProvisionError>(&outcome)) ADD_FAILURE() << e->message;
    EXPECT_TRUE(std::holds_alternative<ProvisionedCertificate>(outcome));
    if (auto* c = std::get_if<ProvisionedCertificate>(&outcome)) return *c;
    return {};
  }

  // The wildcard stands one label below the node id, as in "*.<node id>.direct.test".
  std::string wanted() const { return "*." + node_id(kAccountSecret) + ".direct.test"; }

  TempDir dir_;
  boost::asio::thread_pool pool_{4};
  FakeAcme ca;
};

TEST_F(Issuance, ObtainsWritesAndThenKeepsTheCertificate) {
  // Blanks and capitals are deliberate: the address must come out trimmed and in canonical form,
  // "2001:db8::7".
  ca.script().public_ip = " 2001:DB8::7 ";
  const ProvisionedCertificate issued = success();
  EXPECT_EQ(issued.node_id, node_id(kAccountSecret));
  EXPECT_EQ(issued.version, NodeIdVersion::v2);
  EXPECT_EQ(issued.domain, "direct.test");
  ASSERT_TRUE(issued.public_address);
  EXPECT_EQ(issued.public_address->text(), "2001:db8::7");
  EXPECT_TRUE(cert_usable(issued.chain_pem, {wanted()}, unix_now_secs()));
  EXPECT_TRUE(cert_matches_key(issued.chain_pem, issued.key_pem));

  // The files, with their modes; no temporary file left.
  EXPECT_EQ(slurp(tls() / "cert.pem"), issued.chain_pem);
  EXPECT_EQ(slurp(tls() / "key.pem"), issued.key_pem);
  EXPECT_EQ(slurp(tls() / "account-key.pem"), issued.account_key_pem);
  // The fixture creates the directory with default permissions, so the pass itself has to see to
  // 0700.
  EXPECT_EQ(mode_of(tls()), 0700u);
  EXPECT_EQ(mode_of(tls() / "cert.pem"), 0644u);
  EXPECT_EQ(mode_of(tls() / "key.pem"), 0600u);
  EXPECT_EQ(mode_of(tls() / "account-key.pem"), 0600u);
  // Four entries are the node secret, cert.pem, key.pem and account-key.pem; a leftover temporary
  // file would make five.
  EXPECT_EQ(entries_of(tls()).size(), 4u);

  // The coordinator saw the secret, the version and one TXT value, then its removal.
  const auto requests = ca.requests();
  // The EAB request must come before any other. The whole object is compared below, so an
  // additional field in the body would fail as well.
  const json eab = json::parse(requests.front().body);
  EXPECT_EQ(requests.front().target, "/acme/eab");
  EXPECT_EQ(eab, (json{{"nodeSecret", kAccountSecret}, {"nodeIdVersion", 2}}));
  ASSERT_EQ(ca.published().size(), 1u);
  auto account = EcKey::from_pkcs8_pem(issued.account_key_pem);
  ASSERT_TRUE(account);
  // The TXT value depends on the token and the account key. Computing it again from the returned
  // key shows that the key handed back is the one that answered the challenge.
  EXPECT_EQ(ca.published()[0], dns01_txt_value("tok-1", *ec_public_jwk(*account)));
  EXPECT_EQ(ca.count("DELETE", "/acme/challenge"), 1);
  const auto account_post = std::find_if(requests.begin(), requests.end(),
                                         [](const Request& r) { return r.target == "/new-account"; });
  ASSERT_NE(account_post, requests.end());
  EXPECT_EQ(account_post->headers.at("content-type"), "application/jose+json");
  // ACME bodies are signed JSON with a base64url payload, so the account fields can be read only
  // after a second decoding and parse.
  const json account_payload =
      json::parse(*base64url_decode(json::parse(account_post->body)["payload"].get<std::string>()));
  EXPECT_EQ(account_payload["contact"], json::array({"mailto:acme@direct.test"}));
  EXPECT_TRUE(account_payload.contains("externalAccountBinding"));

  // The next pass keeps it: no issuance, only the address probe.
  const auto before = ca.requests().size();
  const ProvisionedCertificate kept = success();
  EXPECT_EQ(kept.chain_pem, issued.chain_pem);
  EXPECT_EQ(kept.account_key_pem, issued.account_key_pem);
  ASSERT_TRUE(kept.public_address);
  // Only /ip was asked, so this is the probe's answer and not the 2001:db8::7 of the first pass.
  EXPECT_EQ(kept.public_address->text(), "198.51.100.20");
  const auto after = ca.requests();
  ASSERT_EQ(after.size(), before + 1);
  EXPECT_EQ(after.back().target, "/ip");

  // A chain the listener refused is never kept: the pass issues again.
  auto again = pass(issued.chain_pem);
  ASSERT_TRUE(std::holds_alternative<ProvisionedCertificate>(again));
  EXPECT_NE(std::get<ProvisionedCertificate>(again).chain_pem, issued.chain_pem);
  EXPECT_EQ(std::get<ProvisionedCertificate>(again).account_key_pem, issued.account_key_pem);
}

// One attempt plus three retries makes four requests: three bad nonces still leave the fourth to
// succeed, while four use up all of them.
TEST_F(Issuance, BadNonceIsRetriedThreeTimes) {
  ca.script().bad_nonces = 3;
  success();
  FakeAcme stale;
  stale.script().bad_nonces = 4;
  auto cfg = config();
  cfg->coordinator_url = stale.coordinator_url();
  // The first half left a usable certificate. Without removing it the pass would keep it and never
  // reach the second CA.
  fs::remove(tls() / "cert.pem");
  auto outcome = run_on(pool_, provision_certificate(cfg, async::CancelToken()));
  ASSERT_TRUE(std::holds_alternative<ProvisionError>(outcome));
  const ProvisionError e = std::get<ProvisionError>(outcome);
  // rfind with position 0 tests for a prefix. The server's answer follows the colon and is
  // searched for badNonce separately.
  EXPECT_EQ(e.message.rfind("ACME " + stale.coordinator_url() + "new-account failed (400 Bad Request): ", 0), 0u)
      << e.message;
  EXPECT_EQ(stale.count("POST", "/new-account"), 4);
  EXPECT_NE(e.message.find("badNonce"), std::string::npos);
}

// The cases share one directory, which works only because a failed pass leaves nothing there but
// the node secret; a stored certificate would let the next case succeed without asking its CA.
TEST_F(Issuance, ProtocolFailuresEndThePassWithTheirText) {
  // `prefix` is compared with the whole message. `clears` is 1 where the pass fails after
  // publishing its TXT value, since that must be removed on failure too, and 0 where it ends
  // before publishing.
  struct Case {
    const char* label;
    std::function<void(FakeScript&)> script;
    std::string prefix;
    int clears;  // DELETE of the TXT value
  } cases[] = {
      {"authorization invalid", [](FakeScript& s) { s.authz_after = "invalid"; },
       R"(ACME DNS-01 authorization marked invalid: {"detail":"no TXT","type":"urn:ietf:params:acme:error:dns"})", 1},
      {"authorization never valid", [](FakeScript& s) { s.authz_after = "pending"; },
       "timed out waiting for ACME DNS-01 authorization", 1},
      {"order invalid", [](FakeScript& s) { s.order_invalid = true; }, "ACME order marked invalid", 1},
      {"no dns-01", [](FakeScript& s) { s.offer_dns01 = false; }, "ACME authorization offers no dns-01 challenge", 0},
      {"certificate for another key", [](FakeScript& s) { s.chain = FakeScript::Chain::other_key; },
       "issued ACME certificate does not match private key", 1},
      {"unexpected node id", [](FakeScript& s) { s.node_id = "zzzzzzzzzzzzz"; },
       "coordinator returned unexpected nodeId", 0},
      {"coordinator error", [](FakeScript& s) { s.eab_status = 500; s.eab_retry_after = "120"; },
       "coordinator /acme/eab failed (500 Internal Server Error)", 0},
      {"coordinator answer nested deep",
       [](FakeScript& s) {
         // The other fields are well formed, so the nesting in "x", far beyond the 64 levels
         // allowed, is what gets the answer refused.
         const std::size_t depth = 100000;
         s.eab_body = R"({"domain":"fake.test","directoryUrl":"https://127.0.0.1:1/directory","x":)" +
                      std::string(depth, '[') + std::string(depth, ']') + "}";
       },
       "invalid /acme/eab payload: nested deeper than 64 levels", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeAcme fresh;
    c.script(fresh.script());
    auto cfg = config();
    cfg->coordinator_url = fresh.coordinator_url();
    auto outcome = run_on(pool_, provision_certificate(cfg, async::CancelToken()));
    ASSERT_TRUE(std::holds_alternative<ProvisionError>(outcome));
    const auto& e = std::get<ProvisionError>(outcome);
    EXPECT_EQ(e.message, c.prefix);
    // The coordinator error case sends Retry-After: 120 with status 500, and the delay must still
    // be absent. BusyCoordinatorGivesItsDelay shows the same header being taken with a 429.
    EXPECT_FALSE(e.retry_after_secs);
    EXPECT_EQ(fresh.count("DELETE", "/acme/challenge"), c.clears);
    // Nothing written but the node secret.
    EXPECT_EQ(entries_of(tls()), std::vector<std::string>{kNodeSecretFile});
  }
}

// run_on needs a value that can be made empty first.
template <class T>
boost::asio::awaitable<std::optional<T>> held(boost::asio::awaitable<T> op) {
  // An awaitable can only be moved and is awaited once, hence the move. The added optional is why
  // callers write *run_on(...) to reach the result itself.
  co_return co_await std::move(op);
}

TEST_F(Issuance, SecretRequestsFollowNoRedirectToAnotherOrigin) {
  const Response eab_answer{200, {{"Content-Type", "application/json"}},
                            R"({"domain":"direct.test","directoryUrl":"http://127.0.0.1:1/dir"})"};
  // Answers everything with success, so a client that did follow the redirect would get a usable
  // reply and leave a request in the list checked after the loop.
  ScriptServer other([&](const Request&) { return eab_answer; });
  // Atomic because the test changes it while the coordinator's handler reads it. The value 0 is no
  // HTTP status but selects the redirect within the same origin.
  std::atomic<int> status = 307;
  ScriptServer coordinator([&](const Request& r) {
    // "/moved/..." stays on this origin; anything else goes to the other one.
    if (r.target.rfind("/moved/", 0) == 0) return eab_answer;
    if (r.target == "/acme/eab" && status == 0) return Response{307, {{"Location", "/moved/acme/eab"}}, ""};
    return Response{status.load(), {{"Location", other.url(r.target)}}, ""};
  });
  auto client = net_guard::HttpClient::build(true, pool_.get_executor());
  ASSERT_TRUE(client);
  const AcmeHttp http(*client, UrlPolicy{false, false});
  const NodeAuth node{kAccountSecret, NodeIdVersion::v2};
  const std::string base = coordinator.url("");
  const std::string refusal = "redirect to another origin (http://127.0.0.1:" + std::to_string(other.port()) +
                              ") not followed: the request carries the node secret";
  // Clients commonly turn a POST into a GET on 301, 302 and 303, while 307 and 308 keep method and
  // body. The secret must stay home in either case.
  for (int code : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(code);
    status = code;
    auto eab = *run_on(pool_, held(request_eab(http, base, node)));
    ASSERT_FALSE(eab);
    EXPECT_EQ(eab.error().message, "coordinator /acme/eab: " + refusal);
    auto published = *run_on(pool_, held(publish_challenge(http, base, node, "txt-value")));
    ASSERT_FALSE(published);
    EXPECT_EQ(published.error(), "coordinator challenge publish: " + refusal);
    // This call hands back no error to compare; whether it followed the redirect shows only in the
    // other server's empty request list.
    run_on(pool_, clear_challenge(http, base, node));
  }
  EXPECT_TRUE(other.requests().empty());

  // Within its own origin the request is followed, body and all.
  status = 0;
  // The 307 keeps method and body, so the secret must arrive again at the new path.
  auto eab = *run_on(pool_, held(request_eab(http, base, node)));
  ASSERT_TRUE(eab) << eab.error().message;
  const auto seen = coordinator.requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().target, "/moved/acme/eab");
  EXPECT_EQ(json::parse(seen.back().body)["nodeSecret"], kAccountSecret);
}

TEST_F(Issuance, BusyCoordinatorGivesItsDelay) {
  ca.script().eab_status = 429;
  ca.script().eab_retry_after = "120";
  const ProvisionError e = failure();
  EXPECT_EQ(e.message, "coordinator /acme/eab failed (429 Too Many Requests)");
  // Comparing the optional with 120 also fails when no delay was given.
  EXPECT_EQ(e.retry_after_secs, 120u);
}

TEST_F(Issuance, ShortCutsOfTheProtocol) {
  // An authorization already valid publishes nothing and clears nothing;
  // a valid order on finalize is downloaded without polling.
  ca.script().authz_already_valid = true;
  ca.script().valid_on_finalize = true;
  success();
  EXPECT_TRUE(ca.published().empty());
  EXPECT_EQ(ca.count("DELETE", "/acme/challenge"), 0);
  EXPECT_EQ(ca.count("POST", "/order/1"), 0);
  EXPECT_EQ(ca.count("POST", "/finalize/1"), 1);

  // Without an order URL the finalize URL is polled.
  FakeAcme other;
  other.script().order_location = false;
  auto cfg = config();
  cfg->coordinator_url = other.coordinator_url();
  // Removes the certificate of the first half, which would otherwise be kept and leave the second
  // CA unasked.
  fs::remove(tls() / "cert.pem");
  auto outcome = run_on(pool_, provision_certificate(cfg, async::CancelToken()));
  ASSERT_TRUE(std::holds_alternative<ProvisionedCertificate>(outcome));
  // The first POST submits the certificate request and the second polls the same URL for the
  // order's state.
  EXPECT_EQ(other.count("POST", "/finalize/1"), 2);
  EXPECT_EQ(other.count("POST", "/order/1"), 0);
}

// Text that does not parse as a key ends the pass and stays on disk untouched, whereas a blank
// file counts as no key, so a new one is made and written.
TEST_F(Issuance, AccountKeyOnDiskIsUsedOrRefusedButNeverReplaced) {
  put(tls() / "account-key.pem", "not a key");
  const ProvisionError e = failure();
  EXPECT_EQ(e.message.rfind("parse account key PEM: ", 0), 0u) << e.message;
  EXPECT_EQ(slurp(tls() / "account-key.pem"), "not a key");
  put(tls() / "account-key.pem", "  \n");
  const ProvisionedCertificate issued = success();
  EXPECT_TRUE(EcKey::from_pkcs8_pem(slurp(tls() / "account-key.pem")));
  EXPECT_EQ(slurp(tls() / "account-key.pem"), issued.account_key_pem);
}

// The renewal loop, run until `done` holds for the published state.
struct LoopRun {
  // Shared between test and loop, so the test can follow the published states and look into the
  // resolver while the loop runs.
  std::shared_ptr<DirectTlsSender> state = std::make_shared<DirectTlsSender>(DirectTlsState{});
  std::shared_ptr<mux::DynamicCertResolver> holder = std::make_shared<mux::DynamicCertResolver>();
  async::CancelSignal stop;
  std::future<void> ended;

  void start(boost::asio::thread_pool& pool, std::shared_ptr<DirectTlsConfig> config) {
    // Holds its own reference to the resolver. The result of load_certified_key tells the loop
    // whether the chain was accepted, which makes a refused chain count as a failed attempt.
    auto install = [h = holder](const std::string& chain, const std::string& key) {
      return h->load_certified_key(chain, key);
    };
    ended = boost::asio::co_spawn(pool, renew_loop(std::move(config), stop.token(), install, state),
                                  boost::asio::use_future);
  }
  DirectTlsState wait_for(boost::asio::thread_pool& pool, std::function<bool(const DirectTlsState&)> done) {
    // The state present now is tested before any waiting, so a pass that ended before this call
    // counts too.
    auto rx = state->subscribe();
    // Receiver and predicate are parameters, not captures: a coroutine copies its parameters into
    // its frame, while captures stay in the lambda object.
    auto waiting = [](async::WatchReceiver<DirectTlsState> rx, std::function<bool(const DirectTlsState&)> done)
        -> boost::asio::awaitable<DirectTlsState> {
      for (;;) {
        DirectTlsState now = rx.borrow_and_update();
        if (done(now)) co_return now;
        co_await rx.changed();
      }
    };
    return run_on(pool, waiting(std::move(rx), std::move(done)));
  }
  // Call it once after start(), and before reading the captured output, so that the loop has
  // printed all it will. get() also rethrows an exception that ended the loop.
  void finish() {
    stop.cancel();
    ended.get();
  }
};

TEST_F(Issuance, RefusedCertificateIsAFailureWithBackOffThenIssuedAgain) {
  // This chain gets through provisioning but fails when the resolver loads it, so the failure
  // comes from the install step.
  ca.script().chain = FakeScript::Chain::broken_tail;
  LoopRun loop;
  ::testing::internal::CaptureStderr();
  // Taken before the loop starts, as a lower bound for the stored retry time that holds however
  // slow the machine is.
  const std::int64_t started = unix_now_secs();
  loop.start(pool_, config());
  DirectTlsState first = loop.wait_for(pool_, [](const DirectTlsState& s) { return s.attempt_finished; });
  EXPECT_FALSE(first.certificate_loaded);
  EXPECT_FALSE(loop.holder->has_certificate());
  const RetryState retry = read_retry_state(tls());
  EXPECT_EQ(retry.attempts, 1u);
  // About a second after the failure (the base delay); a busy machine may
  // have let that second pass already.
  EXPECT_GE(retry.next, started);
  // One second is the base delay, the other is slack.
  EXPECT_LE(retry.next, unix_now_secs() + 2);

  ca.script().chain = FakeScript::Chain::good;
  DirectTlsState good = loop.wait_for(pool_, [](const DirectTlsState& s) { return s.certificate_loaded; });
  loop.finish();
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(printed.find("[corvanta:tls] failed to load certificate: "), std::string::npos) << printed;
  EXPECT_NE(printed.find("[corvanta:tls] ACME attempt failed, retry in "), std::string::npos) << printed;
  EXPECT_EQ(good.node_id, node_id(kAccountSecret));
  EXPECT_EQ(good.domain, "direct.test");
  EXPECT_EQ(printed.find(kAccountSecret), std::string::npos);  // never logged
  EXPECT_TRUE(loop.holder->has_certificate());
  // Success removes the stored back-off, so a later start does not wait for an old failure.
  EXPECT_FALSE(fs::exists(tls() / "acme-retry"));
  // Each issuance asks for EAB once. Had the refused chain been kept, the second pass would have
  // made no such request.
  EXPECT_EQ(ca.count("POST", "/acme/eab"), 2);  // issued again, the refused one not kept
}

TEST_F(Issuance, RenewalWaitsForANodeSecret) {
  fs::remove(tls() / kNodeSecretFile);
  // A directory under the secret's name makes the read fail, which must not be treated like a
  // missing secret that may be created.
  fs::create_directories(tls() / kNodeSecretFile);  // unreadable as a file
  LoopRun loop;
  ::testing::internal::CaptureStderr();
  loop.start(pool_, config());
  loop.wait_for(pool_, [](const DirectTlsState& s) { return s.attempt_finished; });
  EXPECT_TRUE(ca.requests().empty());  // nothing asked without a secret
  EXPECT_EQ(read_retry_state(tls()).attempts, 1u);
  // Now the secret is really missing, so the next attempt creates one and goes on to a
  // certificate.
  fs::remove(tls() / kNodeSecretFile);
  DirectTlsState good = loop.wait_for(pool_, [](const DirectTlsState& s) { return s.certificate_loaded; });
  loop.finish();
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(printed.find("ACME attempt failed, retry in "), std::string::npos);
  EXPECT_NE(printed.find(": read " + (tls() / kNodeSecretFile).string() + ": "), std::string::npos) << printed;
  // The id cannot be compared with that of kAccountSecret, since the loop made a new secret; only
  // its form is checked.
  EXPECT_TRUE(good.node_id && is_node_id(*good.node_id));
  EXPECT_TRUE(is_node_secret(trim_white_space(slurp(tls() / kNodeSecretFile))));
}

// The retry file holds the number of failed attempts and the Unix time of the next one, as in "3
// 900".
TEST_F(Issuance, LoopResumesTheBackOffOfAnEarlierStart) {
  // Two hours ahead: the first wait is one hour, and shutdown ends it at once.
  put(tls() / "acme-retry", "3 " + std::to_string(unix_now_secs() + 7200) + "\n");
  {
    LoopRun loop;
    ::testing::internal::CaptureStderr();
    loop.start(pool_, config());
    // Cancelled right after the start, the loop must still print its notice and then return
    // without sitting out the hour.
    loop.finish();
    const std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(printed.find("[corvanta:tls] 3 failed ACME attempts before this start; next in 3600s\n"),
              std::string::npos)
        << printed;
    EXPECT_TRUE(ca.requests().empty());
  }
  // Due already: the pass runs at once, silently, and the count goes on.
  put(tls() / "acme-retry", "3 900\n");
  // A failing pass lets the count go from 3 to 4; a success would have removed the file and with
  // it the proof that counting continued.
  ca.script().eab_status = 503;
  LoopRun loop;
  ::testing::internal::CaptureStderr();
  loop.start(pool_, config());
  loop.wait_for(pool_, [](const DirectTlsState& s) { return s.attempt_finished; });
  loop.finish();
  const std::string printed = ::testing::internal::GetCapturedStderr();
  // 900 seconds after the epoch is long past, so there is no wait to announce.
  EXPECT_EQ(printed.find("before this start"), std::string::npos);
  EXPECT_EQ(read_retry_state(tls()).attempts, 4u);
}

}  // namespace
}  // namespace corvanta::acme
