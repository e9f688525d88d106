#pragma once
// The ACME client (RFC 8555) for one wildcard name with dns-01: account
// binding through the coordinator, directory, account with external account
// binding, order, authorizations, finalize with a CSR and the download of
// the chain. Every request but the directory and nonce fetches is a JWS
// POST; reads are POST-as-GET. Nothing is written to disk here.
#include <utility>  // before Asio (g++ 12)

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "acme/coordinator.hpp"
#include "acme/crypto.hpp"
#include "acme/http.hpp"
#include "acme/node_identity.hpp"
#include "async/cancel.hpp"
#include "lib/ip_text.hpp"
#include "lib/result.hpp"

namespace corvanta::acme {

struct AcmeDirectory {
  std::string new_nonce;
  std::string new_account;
  std::string new_order;
};

struct AcmeOrder {
  std::string status;
  std::vector<std::string> authorizations;
  std::optional<std::string> finalize;
  std::optional<std::string> certificate;
};

Result<AcmeDirectory> parse_directory(const nlohmann::json& doc);
Result<AcmeOrder> parse_order(const nlohmann::json& doc);

// One issuance's protocol state. The nonce is never kept beyond it.
struct AcmeSession {
  const AcmeHttp* http = nullptr;
  std::string new_nonce_url;
  std::optional<std::string> nonce;
  const EcKey* account_key = nullptr;
  EcPublicJwk jwk;
  std::optional<std::string> account_url;  // the kid once known
  async::CancelToken cancel;
};

enum class SignWith { account_url, jwk };

// A JWS POST (payload none: POST-as-GET) with up to three retries on a
// "badNonce" answer. A 2xx answer comes back; any other fails with "ACME
// <url> failed (<status>): <first 240 characters of the body>".
boost::asio::awaitable<Result<net_guard::HttpResponse>> signed_post(AcmeSession& session, std::string url,
                                                                    std::optional<nlohmann::json> payload,
                                                                    SignWith sign, std::string accept);

struct JsonAnswer {
  std::optional<std::string> location;
  nlohmann::json body;  // null for an empty body
};
boost::asio::awaitable<Result<JsonAnswer>> signed_post_json(AcmeSession& session, std::string url,
                                                            std::optional<nlohmann::json> payload, SignWith sign);

struct ProvisionedCertificate {
  std::string node_id;
  NodeIdVersion version = NodeIdVersion::v2;
  std::string domain;
  std::string chain_pem;
  std::string key_pem;          // PKCS#8
  std::string account_key_pem;  // PKCS#8; empty when a kept certificate had none on disk
  std::optional<IpAddress> public_address;
};

struct IssueInputs {
  std::string coordinator_url;
  std::string node_secret;
  NodeIdVersion version = NodeIdVersion::v2;
  std::optional<std::string> domain;  // normalised, none when not configured
  std::optional<std::string> account_key_pem;
  std::chrono::steady_clock::duration poll_interval = std::chrono::seconds(1);
  std::uint64_t poll_limit = 45;
  boost::asio::any_io_executor blocking;  // the version-2 id derivation
  async::CancelToken cancel;               // shutdown: the issuance gives up at its next wait
};

boost::asio::awaitable<Result<ProvisionedCertificate, ProvisionError>> issue_certificate(const AcmeHttp& http,
                                                                                          IssueInputs in);

}  // namespace corvanta::acme
