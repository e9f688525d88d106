/*
 * Builds the two JSON announcements and reads a status code back out of a relay's rejection
 * message. That reading depends on the exact wording of the prefix below, so whatever writes the
 * message must change together with it.
 */
#include "beacon/announcements.hpp"

#include <nlohmann/json.hpp>

#include "lib/version.hpp"

namespace corvanta::beacon {

namespace {
constexpr std::string_view kRejectedPrefix = "pair relay rejected announcement (";

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}
}  // namespace

std::string announce_name(const std::string& name) {
  // "Corvanta" and "CORVANTA" both become "corvanta"; other names keep their case.
  if (name.empty() || equals_ignoring_ascii_case(name, "corvanta")) return "corvanta";
  return name;
}

// Generic maps: nlohmann's object keeps its keys sorted, which is the order
// both announcements are written in.
std::string beacon_announcement(const std::string& name, const std::vector<std::string>& urls) {
  nlohmann::json body;
  body["kind"] = "marrowgate";
  body["name"] = announce_name(name);
  body["urls"] = urls;
  body["version"] = std::string(kNameVersion);
  return body.dump();
}

std::string pair_announcement(const std::vector<std::string>& pair_urls) {
  nlohmann::json body;
  // Repeats the first entry of the list; an empty list gives an empty url beside an empty array.
  body["url"] = pair_urls.empty() ? std::string() : pair_urls.front();
  body["urls"] = pair_urls;
  body["version"] = std::string(kNameVersion);
  return body.dump();
}

PairRejection pair_rejection_status(std::string_view message) {
  PairRejection out;
  if (message.substr(0, kRejectedPrefix.size()) != kRejectedPrefix) return out;
  std::string_view rest = message.substr(kRejectedPrefix.size());
  // Counts up to four digits so that "4031" is seen as too long rather than read as 403. At most
  // three reach stoi, which keeps it in range.
  std::size_t digits = 0;
  while (digits < rest.size() && digits < 4 && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  if (digits == 0 || digits > 3) return out;
  int status = std::stoi(std::string(rest.substr(0, digits)));
  out.status = status;
  // 403 is final, while 429 and 503 are not.
  out.final = status >= 400 && status <= 499 && status != 429;
  return out;
}

}  // namespace corvanta::beacon
