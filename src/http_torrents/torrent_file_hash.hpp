#pragma once
// The info-hash of .torrent bytes, known before the engine sees them.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace corvanta::http_torrents {

// The SHA-1 of the bencoded "info" dictionary of a .torrent file, as 40
// lower-case hex digits; none when the bytes are no bencoded dictionary with
// an "info" dictionary.
std::optional<std::string> torrent_file_infohash(std::span<const std::uint8_t> torrent);

}  // namespace corvanta::http_torrents
