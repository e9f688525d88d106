#pragma once
// Turning ffprobe's JSON answer (-show_format -show_streams -of json) into a
// probe record. Only the keys read here matter; the rest is ffprobe's own.
#include <optional>
#include <string_view>

#include "app_state/probe_record.hpp"

namespace corvanta::decoder {

// None when the bytes are not a JSON object with a "streams" array.
std::optional<MediaProbeResult> parse_ffprobe_json(std::string_view bytes);

}  // namespace corvanta::decoder
