/*
 * Judges a Transfer-Encoding list in one pass over its comma-separated items, answering 400 at
 * once for an unknown or malformed item and holding 501 back until the whole list has been read.
 */
#include "mux/transfer_coding.hpp"

#include <array>

#include "mux/http_message.hpp"
#include "lib/white_space.hpp"

namespace corvanta::mux {

namespace {

bool known_unsupported(std::string_view coding) {
  static constexpr std::array<std::string_view, 5> names{"gzip", "x-gzip", "deflate", "compress",
                                                         "x-compress"};
  for (auto n : names)
    if (iequals(coding, n)) return true;
  return false;
}

}  // namespace

unsigned transfer_coding_status(std::string_view codings, bool has_content_length, int version) {
  if (has_content_length || version < 11) return 400;
  bool chunked_last = false;
  bool saw_chunked = false;
  bool unsupported = false;
  bool any = false;
  std::size_t pos = 0;
  for (;;) {
    std::size_t comma = codings.find(',', pos);
    std::size_t len = comma == std::string_view::npos ? std::string_view::npos : comma - pos;
    std::string_view item = trim_ascii(codings.substr(pos, len), kHttpOws);
    // Parameters (";q=...") belong to the coding; its name alone decides.
    std::string_view name = trim_ascii(item.substr(0, item.find(';')), kHttpOws);
    // Empty items are skipped, so ",chunked" passes, but a list of nothing else leaves any false
    // and gets 400.
    if (!item.empty()) {
      any = true;
      if (name.empty()) return 400;
      if (iequals(name, "chunked")) {
        // No parameters are accepted on chunked: "chunked;q=1" has a 7-character name in an
        // 11-character item and is refused.
        if (saw_chunked || name.size() != item.size()) return 400;
        saw_chunked = true;
        chunked_last = true;
      } else {
        chunked_last = false;
        if (known_unsupported(name))
          unsupported = true;
        else
          return 400;
      }
    }
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  // "gzip, chunked" ends with 501, but "gzip" alone or "chunked, gzip" with 400.
  if (!any || !chunked_last) return 400;
  return unsupported ? 501 : 0;
}

}  // namespace corvanta::mux
