#pragma once
// Records the rows share with the engine documents: a file entry of a
// torrent and a peer address.
#include <cstdint>
#include <string>
#include <vector>

#include "lib/result.hpp"
#include "lib/torrent_types.hpp"

namespace corvanta {

// JSON array text of the entries, each written as id, path, length.
std::string file_stats_to_json(const std::vector<TorrentFileStat>& stats);
// Every key optional (0 or empty when missing), unknown keys ignored; a wrong
// type or a repeated key fails the whole array.
Result<std::vector<TorrentFileStat>> file_stats_from_json(std::string_view text);

}  // namespace corvanta
