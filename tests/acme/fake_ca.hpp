#pragma once
// A scripted ACME CA and coordinator on one loopback server, for the
// failure cases pebble cannot be made to show on demand: badNonce answers,
// authorizations and orders that fail, certificates that do not fit.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "acme/script_server.hpp"

namespace cv::acme_test {

struct FakeScript {
  int bad_nonces = 0;                  // the first N signed POSTs get 400 badNonce
  std::string authz_after = "valid";   // status after the challenge: valid, invalid, pending
  bool authz_already_valid = false;
  bool offer_dns01 = true;
  bool order_location = true;
  bool valid_on_finalize = false;
  bool order_invalid = false;
  enum class Chain { good, other_key, broken_tail } chain = Chain::good;
  long validity_days = 90;
  // The coordinator's "/acme/eab" answer.
  int eab_status = 200;
  std::optional<std::string> eab_retry_after;
  std::optional<std::string> node_id;  // sent as nodeId when set
  std::optional<std::string> public_ip;
  bool eab_binding = true;             // kid and hmacKey in the answer
  std::optional<std::string> eab_body;  // sent as the whole answer when set
};

class FakeAcme {
 public:
  explicit FakeAcme(FakeScript script = {});
  ~FakeAcme();

  std::string coordinator_url() const;  // the base of the coordinator paths
  FakeScript& script();                 // change between passes (not during one)
  std::vector<Request> requests() const;
  // Requests whose target starts with `prefix`, by method ("" any).
  int count(const std::string& method, const std::string& prefix) const;
  // The TXT values published, in order.
  std::vector<std::string> published() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::unique_ptr<ScriptServer> server_;
};

}  // namespace cv::acme_test
