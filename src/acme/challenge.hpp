#pragma once
// ACME authorizations and their challenges as this client reads them, and
// the choice of the dns-01 challenge to answer.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/result.hpp"

namespace corvanta::acme {

struct AcmeChallenge {
  std::string type;
  std::string url;
  std::optional<std::string> token;
  std::optional<nlohmann::json> error;
};

struct AcmeAuthorization {
  std::string status;
  std::vector<AcmeChallenge> challenges;
};

// `status` required; the rest optional. Error: the parser's text.
Result<AcmeAuthorization> parse_authorization(const nlohmann::json& doc);

// The first challenge of type "dns-01" with a URL and a non-empty token.
std::optional<AcmeChallenge> pick_challenge(const std::vector<AcmeChallenge>& challenges);

// ": " + the compact JSON of the first challenge error, or "" when none has one.
std::string first_challenge_error(const AcmeAuthorization& authorization);

}  // namespace corvanta::acme
