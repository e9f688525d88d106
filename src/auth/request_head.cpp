/*
 * Finds the authority in a request target and tests header values byte by byte. Nothing is copied:
 * the returned view points into the target and is valid only as long as that text.
 */
#include "auth/request_head.hpp"

namespace corvanta::auth {

std::optional<std::string_view> target_authority(std::string_view target) {
  if (target.empty() || target.front() == '/' || target == "*") return std::nullopt;
  std::string_view rest = target;
  if (auto scheme_end = target.find("://"); scheme_end != std::string_view::npos)
    rest = target.substr(scheme_end + 3);
  auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (auto at = authority.rfind('@'); at != std::string_view::npos)
    authority = authority.substr(at + 1);
  if (authority.empty()) return std::nullopt;
  return authority;
}

bool is_header_text(std::string_view value) {
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

}  // namespace corvanta::auth
