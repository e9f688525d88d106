#pragma once
// The engine names torrents by 40 lower-case hex digits of the v1 info-hash.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cv::engine {

using HashBytes = std::array<std::uint8_t, 20>;

// Exactly 40 characters of 0-9, a-f or A-F.
bool is_hex40(std::string_view text);
std::string hash_to_hex(const HashBytes& bytes);
std::string hash_to_hex(std::string_view twenty_bytes);
std::optional<HashBytes> hash_from_hex(std::string_view text);

}  // namespace cv::engine
