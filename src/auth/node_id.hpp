#pragma once
// Node identifiers of the direct-TLS host names.
#include <string_view>

namespace corvanta::auth {

// Exactly 13 bytes of 0-9 and a-z.
bool is_node_id(std::string_view text);

}  // namespace corvanta::auth
