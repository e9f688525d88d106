/*
 * Runs one certificate issuance as a chain of coroutines, from the coordinator's account binding
 * to the downloaded chain. issue_certificate builds an Issuance and awaits run(), which fills the
 * session step by step; later steps rely on the account key, endpoints and account URL stored
 * there. Requests to the ACME server other than the directory and nonce fetches pass through
 * signed_post, which spends and refills the session's single nonce, so they must run one after
 * another. URLs received from a server go through check_acme_url before use. Cancellation is
 * tested between steps and ends the run with "stopped".
 */
#include "acme/client.hpp"

#include "acme/challenge.hpp"
#include "async/blocking.hpp"
#include "async/timeout.hpp"
#include "lib/json_reader.hpp"
#include "lib/white_space.hpp"

namespace corvanta::acme {
namespace {

using nlohmann::json;
using boost::asio::awaitable;

const std::string kStopped = "stopped";

bool ok_status(std::uint16_t status) { return status >= 200 && status <= 299; }

// A null counts as absent. A value of another type throws, which parse_order's try block turns
// into an error text.
std::optional<std::string> text_member(const json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return std::nullopt;
  return it->get<std::string>();
}

// A header value of visible ASCII (tabs and spaces allowed).
std::optional<std::string> visible_header(const net_guard::HttpResponse& response, std::string_view name) {
  // One control or non-ASCII byte makes the whole header count as missing, so callers need a
  // single test for both cases.
  auto value = response.header(name);
  if (!value) return std::nullopt;
  for (unsigned char c : *value)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  return value;
}

// The first `count` characters (code points) of valid UTF-8 text.
std::string first_chars(const std::string& text, std::size_t count) {
  // Each round takes one lead byte and then its continuation bytes (10xxxxxx), so a character is
  // never cut in half. With "aéb" and count 2, i goes 0, 1, 3 and the result is the three bytes of
  // "aé".
  std::size_t i = 0;
  for (std::size_t n = 0; i < text.size() && n < count; ++n) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return text.substr(0, i);
}

// Fetches a nonce with a HEAD request and returns it trimmed, without storing it in the session.
// signed_post calls this only when no earlier answer left a nonce behind.
awaitable<Result<std::string>> fresh_nonce(AcmeSession& s) {
  auto url = check_acme_url(s.new_nonce_url, s.http->policy());
  if (!url) co_return err(url.error());
  auto answer = co_await s.http->send("HEAD", std::move(*url), {}, {});
  if (!answer) co_return err(answer.error().describe("ACME newNonce: "));
  auto nonce = visible_header(*answer, "Replay-Nonce");
  if (!nonce || trim_white_space(*nonce).empty())
    co_return err(std::string("ACME newNonce missing Replay-Nonce header"));
  co_return std::string(trim_white_space(*nonce));
}

// JSON bodies are built outside the coroutines: g++ 12 cannot keep an
// initializer list alive across a suspension.
json account_payload(const std::string& contact) {
  return json{{"termsOfServiceAgreed", true}, {"contact", json::array({contact})}};
}
json order_payload(const std::string& name) {
  return json{{"identifiers", json::array({json{{"type", "dns"}, {"value", name}}})}};
}
json finalize_payload(const std::string& csr) { return json{{"csr", csr}}; }
// Builds the protected header, which names the signer in exactly one way: `kid` with the account
// URL, or `jwk` with the full public key. The key form is also used when account_url is asked for
// but not yet known. The nonce and the target URL are covered by the signature, so each attempt
// needs a new header.
json jws_header(const std::string& nonce, const std::string& url, const AcmeSession& s, SignWith sign) {
  json header{{"alg", "ES256"}, {"nonce", nonce}, {"url", url}};
  if (sign == SignWith::account_url && s.account_url) {
    header["kid"] = *s.account_url;
  } else {
    header["jwk"] = s.jwk.to_json();
  }
  return header;
}
net_guard::HeaderList jose_headers(const std::string& accept) {
  return {{"Content-Type", "application/jose+json"}, {"Accept", accept}};
}

// The state of one issuance, shared by run() and its helpers. `published`, `base` and `node` are
// members because issue_certificate reads them after run() has ended, to remove the challenge
// value. authorize() and await_certificate_url() need the session that run() sets up and must not
// be called before that.
struct Issuance {
  const AcmeHttp& http;
  IssueInputs& in;
  AcmeSession session;
  bool published = false;
  NodeAuth node;
  std::string base;

  bool stopped() const { return in.cancel.cancelled(); }

  // POST-as-GET of `url`, parsed with `parse`; parse errors get `what`.
  template <class T, class Parse>
  awaitable<Result<T>> read(const std::string& url, Parse parse, const std::string& what) {
    // No payload makes this a POST-as-GET, which differs from posting an empty JSON object.
    auto answer = co_await signed_post_json(session, url, std::nullopt, SignWith::account_url);
    if (!answer) co_return err(std::move(answer).error());
    auto parsed = parse(answer->body);
    if (!parsed) co_return err(what + parsed.error());
    co_return std::move(*parsed);
  }

  // Proves control of the name for one authorization: publish the TXT value, tell the server it is
  // ready, then poll. An authorization that is already valid returns at once and publishes
  // nothing.
  awaitable<Status<>> authorize(const std::string& authz_url) {
    auto checked = check_acme_url(authz_url, http.policy());
    if (!checked) co_return err(checked.error());
    auto authz = co_await read<AcmeAuthorization>(authz_url, parse_authorization, "invalid ACME authorization: ");
    if (!authz) co_return err(std::move(authz).error());
    if (authz->status == "valid") co_return ok_unit();
    auto challenge = pick_challenge(authz->challenges);
    if (!challenge) co_return err(std::string("ACME authorization offers no dns-01 challenge"));
    if (auto url = check_acme_url(challenge->url, http.policy()); !url) co_return err(url.error());
    // Set before the request, not after it: a publish that reports failure may still have taken
    // effect, and the removal in issue_certificate depends on this flag.
    published = true;
    auto done = co_await publish_challenge(http, base, node, dns01_txt_value(*challenge->token, session.jwk));
    if (!done) co_return err(std::move(done).error());
    if (stopped()) co_return err(kStopped);
    // The empty object tells the server that the challenge is ready to be checked, so it must
    // follow the publishing.
    auto answered = co_await signed_post_json(session, challenge->url, json::object(), SignWith::account_url);
    if (!answered) co_return err(std::move(answered).error());
    // Each round waits first and then reads. With the defaults of 45 polls and one second this
    // allows about 45 seconds plus request time; a limit of 0 times out without a read. Statuses
    // other than "valid" and "invalid" keep the loop going.
    for (std::uint64_t poll = 0; poll < in.poll_limit; ++poll) {
      if (!co_await async::sleep_for(in.poll_interval, in.cancel)) co_return err(kStopped);
      auto now = co_await read<AcmeAuthorization>(authz_url, parse_authorization, "invalid ACME authorization poll: ");
      if (!now) co_return err(std::move(now).error());
      if (now->status == "valid") co_return ok_unit();
      if (now->status == "invalid")
        co_return err("ACME DNS-01 authorization marked invalid" + first_challenge_error(*now));
    }
    co_return err(std::string("timed out waiting for ACME DNS-01 authorization"));
  }

  // Polls the order until it is valid and also carries a certificate URL; a valid order without
  // one is read again. An "invalid" order ends the wait early, and running out of polls is an
  // error.
  awaitable<Result<std::string>> await_certificate_url(const std::string& poll_url) {
    for (std::uint64_t poll = 0; poll < in.poll_limit; ++poll) {
      if (!co_await async::sleep_for(in.poll_interval, in.cancel)) co_return err(kStopped);
      auto order = co_await read<AcmeOrder>(poll_url, parse_order, "invalid ACME order poll: ");
      if (!order) co_return err(std::move(order).error());
      if (order->status == "valid" && order->certificate) co_return *order->certificate;
      if (order->status == "invalid") co_return err(std::string("ACME order marked invalid"));
    }
    co_return err(std::string("timed out waiting for ACME certificate issuance"));
  }

  awaitable<Result<ProvisionedCertificate, ProvisionError>> run() {
    // Wraps a plain text as a ProvisionError whose second member stays empty. Errors from
    // request_eab are passed on unwrapped, so whatever else they carry is kept.
    auto fail = [](std::string text) { return err(ProvisionError{std::move(text), std::nullopt}); };
    base = coordinator_base(in.coordinator_url);
    node = NodeAuth{in.node_secret, in.version};

    // 1. Account binding.
    auto eab = co_await request_eab(http, base, node);
    if (!eab) co_return err(std::move(eab).error());
    if (stopped()) co_return fail(kStopped);
    if (auto dir = check_acme_url(eab->directory_url, http.policy()); !dir) co_return fail(dir.error());

    // 2 and 3. Domain, node id and the wanted name.
    const std::string domain = normalize_direct_domain(in.domain ? *in.domain : eab->domain);
    const std::string legacy = legacy_node_id(in.node_secret);
    std::string current;
    try {
      // The job owns a copy of the secret, so it does not refer to this coroutine's state while it
      // runs on the blocking executor.
      auto job = [secret = in.node_secret] { return node_id(secret); };
      current = co_await async::run_blocking(in.blocking, std::move(job));
    } catch (const std::exception& e) {
      co_return fail("compute v2 nodeId: " + std::string(e.what()));
    }
    NodeIdVersion version = in.version;
    // An id sent by the coordinator decides the version, even against the configured one, and must
    // equal one of the two ids derived from the secret. Without it the configured version stands.
    if (eab->node_id) {
      if (*eab->node_id == current) {
        version = NodeIdVersion::v2;
      } else if (*eab->node_id == legacy) {
        version = NodeIdVersion::legacy;
      } else {
        co_return fail(std::string("coordinator returned unexpected nodeId"));
      }
    }
    // Publishing and clearing the challenge authenticate with this node, so the settled version
    // must be stored before the first authorization.
    node.version = version;
    const std::string id = version == NodeIdVersion::v2 ? current : legacy;
    const std::string wanted = wanted_cert_name(id, domain);

    // 4 and 5. Keys.
    std::optional<EcKey> account;
    // A blank PEM counts as no key and leads to a new one, but a PEM that fails to parse is an
    // error, so a damaged key is not silently replaced.
    if (in.account_key_pem && !trim_white_space(*in.account_key_pem).empty()) {
      auto parsed = EcKey::from_pkcs8_pem(*in.account_key_pem);
      if (!parsed) co_return fail("parse account key PEM: " + parsed.error());
      account.emplace(std::move(*parsed));
    } else {
      auto made = EcKey::generate();
      if (!made) co_return fail("generate P-256 account key: " + made.error());
      account.emplace(std::move(*made));
    }
    auto jwk = ec_public_jwk(*account);
    if (!jwk) co_return fail(jwk.error());
    // The certificate gets a fresh key on each issuance, separate from the account key.
    auto cert_key = EcKey::generate();
    if (!cert_key) co_return fail("generate P-256 cert key: " + cert_key.error());

    // 6. Directory.
    auto dir_url = check_acme_url(eab->directory_url, http.policy());
    auto dir_answer = co_await http.send("GET", std::move(*dir_url), {}, {});
    if (!dir_answer) co_return fail(dir_answer.error().describe("ACME directory: "));
    if (stopped()) co_return fail(kStopped);
    if (!ok_status(dir_answer->status)) co_return fail("ACME directory HTTP " + std::to_string(dir_answer->status));
    auto dir_doc = read_json(dir_answer->body);
    Result<AcmeDirectory> directory =
        dir_doc ? parse_directory(*dir_doc) : Result<AcmeDirectory>(err(std::move(dir_doc).error().message));
    if (!directory) co_return fail("invalid ACME directory JSON: " + directory.error());
    // All three endpoints are checked before any is used, so a bad order URL stops the run before
    // an account is created.
    const std::vector<std::string> endpoints{directory->new_nonce, directory->new_account, directory->new_order};
    for (const std::string& u : endpoints)
      if (auto checked = check_acme_url(u, http.policy()); !checked) co_return fail(checked.error());
    // The session points at `account`, a local of this coroutine, so it must not be used once
    // run() has returned.
    session = AcmeSession{&http, directory->new_nonce, std::nullopt, &*account, *jwk, std::nullopt, in.cancel};

    // 7. Account.
    json new_account = account_payload(acme_contact(domain));
    // The binding is added only when both the key id and the HMAC key came; with one alone the
    // account request goes out without it.
    if (eab->kid && eab->hmac_key) {
      auto binding = eab_jws(*eab->kid, *eab->hmac_key, directory->new_account, *jwk);
      if (!binding) co_return fail(binding.error());
      new_account["externalAccountBinding"] = std::move(*binding);
    }
    // Signed with the full key because no account URL exists yet. The Location header of the
    // answer supplies it, and every later request names the account by it.
    auto created = co_await signed_post_json(session, directory->new_account, new_account, SignWith::jwk);
    if (!created) co_return fail(std::move(created).error());
    if (!created->location) co_return fail(std::string("ACME newAccount response missing Location header"));
    if (auto checked = check_acme_url(*created->location, http.policy()); !checked) co_return fail(checked.error());
    session.account_url = *created->location;

    // 8. Order.
    auto ordered =
        co_await signed_post_json(session, directory->new_order, order_payload(wanted), SignWith::account_url);
    if (!ordered) co_return fail(std::move(ordered).error());
    std::optional<std::string> order_url;
    if (ordered->location) {
      if (auto checked = check_acme_url(*ordered->location, http.policy()); !checked) co_return fail(checked.error());
      order_url = ordered->location;
    }
    auto order = parse_order(ordered->body);
    if (!order) co_return fail("invalid ACME newOrder payload: " + order.error());
    if (!order->finalize) co_return fail(std::string("ACME newOrder missing finalize URL"));
    if (auto checked = check_acme_url(*order->finalize, http.policy()); !checked) co_return fail(checked.error());

    // 9. Authorizations.
    for (const std::string& authz : order->authorizations) {
      // Authorizations are handled one at a time, and the first failure ends the issuance. An
      // empty list goes straight on to finalizing.
      auto done = co_await authorize(authz);
      if (!done) co_return fail(std::move(done).error());
    }

    // 10 and 11. Finalize, then poll until the certificate URL is there.
    const std::vector<std::string> names(1, wanted);
    // The CSR carries the same single name as the order and is built with the certificate key, not
    // the account key.
    auto csr = build_csr(names, *cert_key);
    if (!csr) co_return fail(csr.error());
    auto finalized = co_await signed_post_json(session, *order->finalize, finalize_payload(*csr), SignWith::account_url);
    if (!finalized) co_return fail(std::move(finalized).error());
    std::optional<std::string> certificate_url;
    // The finalize answer may already hold the certificate URL, which saves the polling. A body
    // that does not parse as an order is no error here; polling takes over.
    if (auto now = parse_order(finalized->body); now && now->status == "valid" && now->certificate)
      certificate_url = now->certificate;
    if (!certificate_url) {
      auto polled = co_await await_certificate_url(order_url ? *order_url : *order->finalize);
      if (!polled) co_return fail(std::move(polled).error());
      certificate_url = std::move(*polled);
    }

    // 12. Download.
    if (auto checked = check_acme_url(*certificate_url, http.policy()); !checked) co_return fail(checked.error());
    auto chain = co_await signed_post(session, *certificate_url, std::nullopt, SignWith::account_url,
                                      "application/pem-certificate-chain");
    if (!chain) co_return fail(std::move(chain).error());
    if (!is_valid_utf8(chain->body)) co_return fail(std::string("decode ACME cert PEM as UTF-8: invalid UTF-8 sequence"));

    // The version returned is the one that matches node_id, which may differ from the input. The
    // account key is returned even when it was just generated, so a caller can pass it in again
    // next time.
    ProvisionedCertificate out;
    out.node_id = id;
    out.version = version;
    out.domain = domain;
    out.chain_pem = std::move(chain->body);
    out.key_pem = cert_key->pkcs8_pem();
    out.account_key_pem = account->pkcs8_pem();
    out.public_address = eab->public_ip;
    co_return out;
  }
};

}  // namespace

// The presence test gives a message naming the missing field; a field that is null or not a string
// throws instead and comes back as the library's text.
Result<AcmeDirectory> parse_directory(const json& doc) {
  try {
    if (!doc.is_object()) return err(std::string("expected a JSON object"));
    for (const char* key : {"newNonce", "newAccount", "newOrder"})
      if (!doc.contains(key)) return err("missing field `" + std::string(key) + "`");
    return AcmeDirectory{doc.at("newNonce").get<std::string>(), doc.at("newAccount").get<std::string>(),
                         doc.at("newOrder").get<std::string>()};
  } catch (const std::exception& e) {
    return err(std::string(e.what()));
  }
}

// Only `status` is required, so the same parser serves the new order, the finalize answer and the
// polls. Callers test `finalize` and `certificate` themselves. A missing or null `authorizations`
// gives an empty list, while one element that is not a string fails the whole parse.
Result<AcmeOrder> parse_order(const json& doc) {
  try {
    if (!doc.is_object()) return err(std::string("expected a JSON object"));
    if (!doc.contains("status")) return err(std::string("missing field `status`"));
    AcmeOrder out;
    out.status = doc.at("status").get<std::string>();
    if (auto it = doc.find("authorizations"); it != doc.end() && !it->is_null())
      out.authorizations = it->get<std::vector<std::string>>();
    out.finalize = text_member(doc, "finalize");
    out.certificate = text_member(doc, "certificate");
    return out;
  } catch (const std::exception& e) {
    return err(std::string(e.what()));
  }
}

awaitable<Result<net_guard::HttpResponse>> signed_post(AcmeSession& s, std::string url,
                                                       std::optional<json> payload, SignWith sign,
                                                       std::string accept) {
  auto target = check_acme_url(url, s.http->policy());
  if (!target) co_return err(target.error());
  for (int attempt = 0; attempt <= 3; ++attempt) {
    std::optional<std::string> nonce = std::move(s.nonce);
    // Moving from an optional leaves it engaged with a moved-from string. Without the reset, the
    // next request would take that leftover for a nonce; a nonce may be spent only once.
    s.nonce.reset();
    if (!nonce) {
      auto fresh = co_await fresh_nonce(s);
      if (!fresh) co_return err(std::move(fresh).error());
      if (s.cancel.cancelled()) co_return err(kStopped);
      nonce = std::move(*fresh);
    }
    // Built anew on each attempt, because the nonce is part of what is signed.
    auto body = build_jws(*s.account_key, jws_header(*nonce, url, s, sign), payload);
    if (!body) co_return err(std::move(body).error());
    auto answer = co_await s.http->send("POST", *target, jose_headers(accept), body->dump());
    if (!answer) co_return err(answer.error().describe("ACME request " + url + ": "));
    if (s.cancel.cancelled()) co_return err(kStopped);
    // Stored before the status is looked at, since a refused request can bring a nonce too. A
    // "badNonce" retry then uses it directly and needs no extra HEAD request.
    if (auto replay = visible_header(*answer, "Replay-Nonce"); replay && !trim_white_space(*replay).empty())
      s.nonce = std::string(trim_white_space(*replay));
    if (ok_status(answer->status)) co_return std::move(*answer);
    const std::string text = lossy_utf8(answer->body);
    // Attempts 0, 1 and 2 may retry, so at most four POSTs are sent; a "badNonce" on attempt 3 is
    // reported like any other failure.
    if (attempt <= 2 && text.find("badNonce") != std::string::npos) continue;
    co_return err("ACME " + url + " failed (" + status_text(answer->status) + "): " + first_chars(text, 240));
  }
  co_return err(std::string("ACME request " + url + ": retries exhausted"));
}

awaitable<Result<JsonAnswer>> signed_post_json(AcmeSession& s, std::string url, std::optional<json> payload,
                                               SignWith sign) {
  auto answer = co_await signed_post(s, url, std::move(payload), sign, "application/json");
  if (!answer) co_return err(std::move(answer).error());
  JsonAnswer out;
  out.location = visible_header(*answer, "Location");
  if (!is_valid_utf8(answer->body)) co_return err(std::string("decode ACME response as UTF-8: invalid UTF-8 sequence"));
  const std::string_view text = trim_white_space(answer->body);
  // An empty body is a success with a null `body`. Callers that need only the status or the
  // Location go on, while parse_order rejects the null as not an object.
  if (text.empty()) co_return out;
  auto doc = read_json(text);
  if (!doc) co_return err("parse ACME JSON from " + url + ": " + doc.error().message);
  out.body = std::move(*doc);
  co_return out;
}

awaitable<Result<ProvisionedCertificate, ProvisionError>> issue_certificate(const AcmeHttp& http, IssueInputs in) {
  // Issuance refers to `in`, which lives in this coroutine's frame, and to the caller's `http`,
  // which must outlive the awaited call. The clean-up sits here, outside run(), so that one place
  // covers all of its early returns; it is skipped after a cancel.
  Issuance issuance{http, in, {}, false, {}, {}};
  auto result = co_await issuance.run();
  // A published value is removed whatever became of its authorization.
  if (issuance.published && !in.cancel.cancelled()) co_await clear_challenge(http, issuance.base, issuance.node);
  co_return result;
}

}  // namespace corvanta::acme
