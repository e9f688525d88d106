#pragma once
// One release found by an indexer, the unit of every search result list.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvanta::search {

struct SearchReleaseHit {
  std::string title;  // trimmed, never empty
  std::optional<std::string> magnet;
  std::optional<std::string> link;
  std::optional<std::string> infoHash;  // 40 lower-case hex digits
  std::optional<std::string> tracker;
  std::optional<std::string> dynamicRange;  // "DV", "HDR10", "HLG" or "SDR"
  std::optional<std::vector<std::string>> voices;
  std::optional<std::uint32_t> quality;
  std::uint64_t size = 0;
  std::uint64_t seeders = 0;
  std::uint64_t peers = 0;
  bool operator==(const SearchReleaseHit&) const = default;
};

using HitList = std::vector<SearchReleaseHit>;

}  // namespace corvanta::search
