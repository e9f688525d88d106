#pragma once
// The info_cache table: .torrent bytes of torrents whose metadata the engine
// fetched, also of torrents not in the library. At most 256 hashes.
#include <cstdint>
#include <optional>
#include <vector>

#include "db/db.hpp"

namespace corvanta {

inline constexpr std::size_t kInfoCacheMaxRows = 256;
inline constexpr std::size_t kInfoBlobMaxBytes = 4194304;

// Absent for a blank or unknown hash, or an empty stored blob.
Result<std::optional<std::vector<std::uint8_t>>> load_info_blob(const Db& db, std::string_view hash);
// Does nothing for an empty or oversized blob or a blank hash; a hash that is
// not an info-hash is an error. Keeps the 256 most recently updated rows.
Status<> save_info_blob(const Db& db, std::string_view hash, const std::vector<std::uint8_t>& blob);

}  // namespace corvanta
