/*
 * Turns the JSON of an ACME authorization into plain structs and answers two questions about them:
 * which challenge to respond to and which error text to show. parse_authorization reports every
 * parse failure as an error text, since the JSON library's exceptions end in its catch.
 * pick_challenge and first_challenge_error then work on the parsed result and cannot see the raw
 * document.
 */
#include "acme/challenge.hpp"

namespace corvanta::acme {

using nlohmann::json;

namespace {
// A missing key and a null both give "". Another type throws, so call this only inside a try
// block.
std::string text_or_empty(const json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return {};
  return it->get<std::string>();
}
}  // namespace

Result<AcmeAuthorization> parse_authorization(const json& doc) {
  try {
    if (!doc.is_object()) return err(std::string("expected a JSON object"));
    if (!doc.contains("status")) return err(std::string("missing field `status`"));
    AcmeAuthorization out;
    out.status = doc.at("status").get<std::string>();
    if (auto it = doc.find("challenges"); it != doc.end() && !it->is_null()) {
      // get_ref throws when `challenges` is not an array, which the catch below turns into an
      // error.
      for (const json& item : it->get_ref<const json::array_t&>()) {
        if (!item.is_object()) return err(std::string("challenge is not an object"));
        AcmeChallenge c;
        c.type = text_or_empty(item, "type");
        c.url = text_or_empty(item, "url");
        if (auto t = item.find("token"); t != item.end() && !t->is_null()) c.token = t->get<std::string>();
        if (auto e = item.find("error"); e != item.end()) c.error = *e;
        out.challenges.push_back(std::move(c));
      }
    }
    return out;
  } catch (const std::exception& e) {
    return err(std::string(e.what()));
  }
}

std::optional<AcmeChallenge> pick_challenge(const std::vector<AcmeChallenge>& challenges) {
  for (const AcmeChallenge& c : challenges)
    if (c.type == "dns-01" && !c.url.empty() && c.token && !c.token->empty()) return c;
  return std::nullopt;
}

std::string first_challenge_error(const AcmeAuthorization& authorization) {
  for (const AcmeChallenge& c : authorization.challenges)
    if (c.error) return ": " + c.error->dump();
  return {};
}

}  // namespace corvanta::acme
