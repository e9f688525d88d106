#pragma once
// What resolve reads from release names and titles: word tokens for title
// matching, and quality, codec, dynamic range and audio or subtitle track
// kinds named in the text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanta::v1 {

// Full Unicode lower case (ill-formed UTF-8 read as U+FFFD).
std::string unicode_lower(std::string_view text);

// The lower-cased text split at every character that is not a Unicode
// letter or digit; no empty tokens.
std::vector<std::string> release_tokens(std::string_view text);

// Every token of some title is among the text's tokens; with a year, a
// title counts unless the text names another year from 1900 to 2100 and
// not the year itself. Titles without tokens are skipped.
bool text_matches_titles(std::string_view text, const std::vector<std::string>& titles,
                         std::optional<std::uint32_t> year);

// 2160, 1440, 1080, 720 or 480.
std::optional<std::uint32_t> release_quality(std::string_view text);
// "hevc", "av1" or "h264".
std::optional<std::string> release_codec(std::string_view text);
// "DV", "HLG", "HDR10", "10-bit" or "SDR".
std::optional<std::string> release_dynamic_range(std::string_view text);
// Audio or subtitle kinds (dub, MVO, original, subs, ...) named after the
// release year (or anywhere without one).
bool has_track_kind_marker(std::string_view text);
bool has_release_info(std::string_view text);

}  // namespace corvanta::v1
