#pragma once
// Cleaning of what client apps send about themselves. A value that fails
// cleaning is dropped, never an error.
#include <optional>
#include <string>

namespace corvanta::v1 {

// Trimmed, control characters dropped, at most 64 characters; "TV" when
// nothing is left.
std::string clean_device_label(const std::optional<std::string>& text);
// As the label, trimmed again after the cut; none when nothing is left.
std::optional<std::string> clean_group_name(const std::optional<std::string>& text);
// Trimmed, lower-cased, the first 24 characters filtered to letters,
// digits, "_" and "-"; none when nothing is left.
std::optional<std::string> clean_device_platform(const std::optional<std::string>& text);
// One of "tv", "desktop", "phone", "tablet", "other" (trimmed, any case).
std::optional<std::string> parse_device_kind(const std::optional<std::string>& text);
// The hash of a trimmed key of 12 to 64 letters, digits, "-" and "_".
std::optional<std::string> hash_device_key(const std::optional<std::string>& text);

}  // namespace corvanta::v1
