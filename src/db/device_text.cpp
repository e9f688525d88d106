#include "db/device_text.hpp"

namespace corvanta {

std::optional<std::string> nonempty_text(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::size_t end = 0;
  int chars = 0;
  while (end < text->size() && chars < 4) {
    ++end;
    // Continuation bytes belong to the character before them.
    while (end < text->size() && (static_cast<unsigned char>((*text)[end]) & 0xC0) == 0x80) ++end;
    ++chars;
  }
  if (end == 0) return std::nullopt;
  return text->substr(0, end);
}

}  // namespace corvanta
