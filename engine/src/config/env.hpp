#pragma once
// Readers of the ENGINE_* environment: values are taken untrimmed, an empty
// value counts as unset, numbers are plain signed decimal integers.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cv::engine {

std::optional<std::string> engine_env_text(const char* name);
std::string engine_env_text_or(const char* name, std::string_view fallback);

// Optional leading white space, one optional sign, decimal digits saturating
// at the 64-bit limits, nothing after. Empty when the text is no such number.
std::optional<std::int64_t> parse_env_integer(std::string_view text);

// The variable as a number; the default when absent or not a number.
std::int64_t engine_env_integer(const char* name, std::int64_t fallback);

// Like engine_env_integer, but a present value that is not a non-negative
// number records the name in `bad` and yields the default.
std::int64_t engine_env_count(const char* name, std::int64_t fallback,
                              std::vector<std::string>& bad);

}  // namespace cv::engine
