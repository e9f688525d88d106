#pragma once
// Small derived values of the device rows.
#include <functional>
#include <optional>
#include <string>

namespace corvanta {

// The first four characters of the text (UTF-8 code points); absent when
// the text is absent or the result is empty. Gives device key tags.
std::optional<std::string> nonempty_text(const std::optional<std::string>& text);

// Whether a stored IP text belongs to the local network: absent when there
// is no text or it is not an address. The device API passes ip_text_is_lan
// (v1/device_text.hpp); the rows only apply it.
using IpTextLanTest = std::function<std::optional<bool>(const std::optional<std::string>&)>;

}  // namespace corvanta
