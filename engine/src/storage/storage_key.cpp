/*
 * Derives storage keys from info-hashes, where a v1 hash wins whenever it is set, or from hex
 * text, where a failed parse yields no key.
 */
#include "storage/storage_key.hpp"

#include <cstring>

#include "links/hex.hpp"

namespace cv::engine {

StorageKey storage_key_of(const lt::info_hash_t& hashes) {
  if (!hashes.v1.is_all_zeros()) return hashes.v1;
  StorageKey key;
  std::memcpy(key.data(), hashes.v2.data(), StorageKey::size());
  return key;
}

std::optional<StorageKey> storage_key_from_hex(std::string_view hex) {
  auto bytes = hash_from_hex(hex);
  if (!bytes) return std::nullopt;
  StorageKey key;
  std::memcpy(key.data(), bytes->data(), StorageKey::size());
  return key;
}

}  // namespace cv::engine
