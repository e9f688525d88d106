#pragma once
// UTF-8 aware trimming and validation for text that comes from outside
// (environment, query strings, headers).
#include <string>
#include <string_view>

namespace corvanta {

// Removes leading and trailing Unicode white space (ASCII blanks and controls
// \t\n\v\f\r, NEL, NBSP and the other White_Space code points). Invalid UTF-8
// at the ends is kept as it is.
std::string_view trim_white_space(std::string_view text);

// ASCII white space as HTTP and C see it.
inline constexpr std::string_view kAsciiSpace = " \t\r\n\f\v";
// HTTP's optional white space around header values and list items.
inline constexpr std::string_view kHttpOws = " \t";
// Removes the given bytes at both ends (ASCII white space by default).
std::string_view trim_ascii(std::string_view text, std::string_view chars = kAsciiSpace);

// True when `text` is well-formed UTF-8 (no overlongs, surrogates or values
// above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// `bytes` with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// ASCII letters lower-cased; every other byte unchanged.
std::string ascii_lower(std::string_view text);

}  // namespace corvanta
