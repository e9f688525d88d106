#pragma once
// Standard base64 (A-Z a-z 0-9 + /, "=" padding) for stored .torrent bytes.
#include <optional>
#include <string>
#include <string_view>

namespace cv::engine {

std::string base64_encode(std::string_view bytes);
// Trailing "=" ignored; any other character outside the alphabet, or a last
// group of a single character, gives nothing.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace cv::engine
