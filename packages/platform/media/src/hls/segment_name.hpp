#pragma once
// Media segment resource names: "seg-" + decimal index + ".m4s".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvanta::media {

// The index of "seg-<digits>.m4s" (leading zeros allowed, no sign, within
// the signed 64-bit range); none for any other name.
std::optional<std::int64_t> parse_segment_name(std::string_view name);
// "seg-" + the index zero-padded to at least 5 digits + ".m4s".
std::string segment_file_name(std::uint64_t index);

}  // namespace corvanta::media
