#pragma once
// The stored JSON form of a probe: keys in field order, absent optional
// fields left out. Reading is strict about types and repeated keys, lenient
// about order, nulls and unknown keys.
#include <optional>
#include <string>
#include <string_view>

#include "app_state/probe_record.hpp"

namespace corvanta::decoder {

std::string probe_to_json(const MediaProbeResult& result);
// None when the text is not a probe record.
std::optional<MediaProbeResult> probe_from_json(std::string_view text);

}  // namespace corvanta::decoder
