#pragma once
// The only form in which credentials of client apps (device tokens, sync
// tokens, device codes) are stored and looked up.
#include <string>
#include <string_view>

namespace corvanta {

// SHA-256 of the text as 64 lower-case hex digits.
std::string credential_hash(std::string_view text);

}  // namespace corvanta
