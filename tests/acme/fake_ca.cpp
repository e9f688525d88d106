#include "acme/fake_ca.hpp"

#include <nlohmann/json.hpp>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "acme/crypto.hpp"

namespace cv::acme_test {

using nlohmann::json;

struct FakeAcme::State {
  std::mutex mu;
  FakeScript script;
  std::string base;
  int nonce_counter = 0;
  int bad_nonces_sent = 0;
  bool challenge_answered = false;
  bool finalized = false;
  std::string csr;
  std::vector<std::string> published;
  EVP_PKEY* ca_key = nullptr;

  std::string nonce() { return "nonce-" + std::to_string(++nonce_counter); }

  Response json_answer(int status, const json& body, std::vector<std::pair<std::string, std::string>> extra = {}) {
    Response r;
    r.status = status;
    r.headers = std::move(extra);
    r.headers.emplace_back("Content-Type", "application/json");
    r.headers.emplace_back("Replay-Nonce", nonce());
    r.body = body.dump();
    return r;
  }

  json authz_doc(const std::string& status) {
    json challenges = json::array();
    if (script.offer_dns01) {
      challenges.push_back({{"type", "dns-01"}, {"url", base + "/chall/1"}, {"token", "tok-1"}, {"status", status}});
      if (status == "invalid") challenges.back()["error"] = {{"type", "urn:ietf:params:acme:error:dns"}, {"detail", "no TXT"}};
    } else {
      challenges.push_back({{"type", "http-01"}, {"url", base + "/chall/1"}, {"token", "tok-1"}});
    }
    return {{"status", status}, {"identifier", {{"type", "dns"}, {"value", "x"}}}, {"challenges", challenges}};
  }

  json order_doc(const std::string& status) {
    json doc{{"status", status}, {"authorizations", json::array({base + "/authz/1"})}, {"finalize", base + "/finalize/1"}};
    if (status == "valid") doc["certificate"] = base + "/cert/1";
    return doc;
  }

  std::string issue_chain() {
    auto der = corvanta::acme::base64url_decode(csr);
    const auto* p = reinterpret_cast<const unsigned char*>(der->data());
    X509_REQ* req = d2i_X509_REQ(nullptr, &p, static_cast<long>(der->size()));
    EVP_PKEY* subject_key = X509_REQ_get_pubkey(req);
    EVP_PKEY* other = nullptr;
    if (script.chain == FakeScript::Chain::other_key) {
      other = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
      EVP_PKEY_free(subject_key);
      subject_key = other;
    }
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), nonce_counter);
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400L * script.validity_days);
    X509_set_pubkey(cert, subject_key);
    X509_NAME_add_entry_by_txt(X509_get_issuer_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("fake ACME CA"), -1, -1, 0);
    STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req);
    for (int i = 0; i < sk_X509_EXTENSION_num(exts); ++i) X509_add_ext(cert, sk_X509_EXTENSION_value(exts, i), -1);
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
    X509_sign(cert, ca_key, EVP_sha256());
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<std::size_t>(len));
    BIO_free(bio);
    X509_free(cert);
    EVP_PKEY_free(subject_key);
    X509_REQ_free(req);
    if (script.chain == FakeScript::Chain::broken_tail)
      pem += "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n";
    return pem;
  }

  Response handle(const Request& r) {
    std::lock_guard lock(mu);
    const std::string& t = r.target;
    if (t == "/acme/eab") {
      if (script.eab_status != 200) {
        Response out{script.eab_status, {}, "{\"error\":\"busy\"}"};
        if (script.eab_retry_after) out.headers.emplace_back("Retry-After", *script.eab_retry_after);
        return out;
      }
      if (script.eab_body) return {200, {{"Content-Type", "application/json"}}, *script.eab_body};
      json doc{{"domain", "fake.test"}, {"directoryUrl", base + "/directory"}};
      if (script.eab_binding) {
        doc["kid"] = "kid-1";
        doc["hmacKey"] = corvanta::acme::base64url("a shared MAC key of the fake CA");
      }
      if (script.node_id) doc["nodeId"] = *script.node_id;
      if (script.public_ip) doc["publicIp"] = *script.public_ip;
      return {200, {{"Content-Type", "application/json"}}, doc.dump()};
    }
    if (t == "/acme/challenge") {
      if (r.method == "POST") published.push_back(json::parse(r.body).at("txt").get<std::string>());
      return {200, {}, "{}"};
    }
    if (t == "/ip") return {200, {{"Content-Type", "application/json"}}, R"({"ip":"198.51.100.20"})"};
    if (t == "/directory")
      return json_answer(200, {{"newNonce", base + "/new-nonce"}, {"newAccount", base + "/new-account"},
                               {"newOrder", base + "/new-order"}});
    if (t == "/new-nonce") return {200, {{"Replay-Nonce", nonce()}}, ""};
    if (r.method != "POST") return {405, {}, ""};
    if (bad_nonces_sent < script.bad_nonces) {
      ++bad_nonces_sent;
      return json_answer(400, {{"type", "urn:ietf:params:acme:error:badNonce"}, {"detail", "stale"}});
    }
    if (t == "/new-account") return json_answer(201, {{"status", "valid"}}, {{"Location", base + "/acct/1"}});
    if (t == "/new-order") {
      challenge_answered = false;
      finalized = false;
      std::vector<std::pair<std::string, std::string>> extra;
      if (script.order_location) extra.emplace_back("Location", base + "/order/1");
      return json_answer(201, order_doc("pending"), extra);
    }
    if (t == "/authz/1") {
      if (script.authz_already_valid) return json_answer(200, authz_doc("valid"));
      return json_answer(200, authz_doc(challenge_answered ? script.authz_after : "pending"));
    }
    if (t == "/chall/1") {
      challenge_answered = true;
      return json_answer(200, {{"type", "dns-01"}, {"status", "processing"}});
    }
    if (t == "/finalize/1" && json::parse(r.body).at("payload").get<std::string>().empty())
      return json_answer(200, order_doc(script.order_invalid ? "invalid" : "valid"));
    if (t == "/finalize/1") {
      const json jws = json::parse(r.body);
      const json payload = json::parse(*corvanta::acme::base64url_decode(jws.at("payload").get<std::string>()));
      csr = payload.at("csr").get<std::string>();
      finalized = true;
      return json_answer(200, order_doc(script.valid_on_finalize ? "valid" : "processing"));
    }
    if (t == "/order/1")
      return json_answer(200, order_doc(script.order_invalid ? "invalid" : "valid"));
    if (t == "/cert/1") {
      Response out{200, {{"Content-Type", "application/pem-certificate-chain"}, {"Replay-Nonce", nonce()}}, issue_chain()};
      return out;
    }
    return json_answer(404, {{"type", "urn:ietf:params:acme:error:malformed"}});
  }
};

FakeAcme::FakeAcme(FakeScript script) : state_(std::make_shared<State>()) {
  state_->script = std::move(script);
  state_->ca_key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  auto state = state_;
  server_ = std::make_unique<ScriptServer>([state](const Request& r) { return state->handle(r); });
  state_->base = server_->url("");
}

FakeAcme::~FakeAcme() {
  server_.reset();
  EVP_PKEY_free(state_->ca_key);
}

std::string FakeAcme::coordinator_url() const { return server_->url("/"); }

FakeScript& FakeAcme::script() { return state_->script; }

std::vector<Request> FakeAcme::requests() const { return server_->requests(); }

int FakeAcme::count(const std::string& method, const std::string& prefix) const {
  int n = 0;
  for (const Request& r : server_->requests())
    if ((method.empty() || r.method == method) && r.target.rfind(prefix, 0) == 0) ++n;
  return n;
}

std::vector<std::string> FakeAcme::published() const {
  std::lock_guard lock(state_->mu);
  return state_->published;
}

}  // namespace cv::acme_test
