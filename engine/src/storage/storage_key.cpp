#include "storage/storage_key.hpp"

#include <cstring>

namespace cv::engine {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

StorageKey storage_key_of(const lt::info_hash_t& hashes) {
  if (!hashes.v1.is_all_zeros()) return hashes.v1;
  StorageKey key;
  std::memcpy(key.data(), hashes.v2.data(), StorageKey::size());
  return key;
}

std::optional<StorageKey> storage_key_from_hex(std::string_view hex) {
  if (hex.size() != 2 * StorageKey::size()) return std::nullopt;
  StorageKey key;
  for (std::size_t i = 0; i < StorageKey::size(); ++i) {
    const int hi = hex_value(hex[2 * i]);
    const int lo = hex_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    key.data()[i] = static_cast<char>(hi * 16 + lo);
  }
  return key;
}

}  // namespace cv::engine
