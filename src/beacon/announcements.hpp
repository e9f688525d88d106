#pragma once
// The two announcement bodies and the pair relay's refusal rule.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanta::beacon {

// "corvanta" for an empty name or any casing of "corvanta", else the name.
std::string announce_name(const std::string& name);

// {"kind":"marrowgate","name":...,"urls":[...],"version":"corvanta 0.1.8"}
std::string beacon_announcement(const std::string& name, const std::vector<std::string>& urls);

// {"url": first of pair_urls, "urls": pair_urls, "version": "corvanta 0.1.8"}
std::string pair_announcement(const std::vector<std::string>& pair_urls);

struct PairRejection {
  std::optional<int> status;  // from a "rejected announcement (NNN ...)" message
  bool final = false;         // 4xx other than 429: the relay will never take it
};
PairRejection pair_rejection_status(std::string_view message);

}  // namespace corvanta::beacon
