/*
 * Judges a node identifier by its length and alphabet alone.
 */
#include "auth/node_id.hpp"

#include "auth/char_class.hpp"

namespace corvanta::auth {

bool is_node_id(std::string_view text) {
  return text.size() == 13 && !contains_non_alnum_lower(text);
}

}  // namespace corvanta::auth
