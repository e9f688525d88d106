#pragma once
// The 20-byte key under which a torrent's in-memory storage is found: the v1
// info-hash, or the first 20 bytes of the v2 one for a v2-only torrent.
#include <optional>
#include <string_view>

#include <libtorrent/info_hash.hpp>
#include <libtorrent/sha1_hash.hpp>

namespace cv::engine {

using StorageKey = lt::sha1_hash;

StorageKey storage_key_of(const lt::info_hash_t& hashes);
// 40 hex digits in either case; anything else gives none.
std::optional<StorageKey> storage_key_from_hex(std::string_view hex);

}  // namespace cv::engine
