#pragma once
// The two info-hashes the bridge tests hand the stand-in engine, and a count
// of one call in its log.
#include <algorithm>
#include <string>
#include <vector>

namespace corvanta::testing {

inline const std::string kHash = "0123456789abcdef0123456789abcdef01234567";
inline const std::string kOther = "89abcdef0123456789abcdef0123456789abcdef";

inline int count_of(const std::vector<std::string>& log, const std::string& name) {
  return static_cast<int>(std::count(log.begin(), log.end(), name));
}

}  // namespace corvanta::testing
