#include "mux/bare_line_end.hpp"

namespace corvanta::mux {

bool BareLineEndScan::found(std::string_view unread) {
  std::size_t i = checked_;
  for (; i < unread.size(); ++i) {
    if (unread[i] == '\n') return true;  // an LF after a CR is stepped over below
    if (unread[i] != '\r') continue;
    if (i + 1 == unread.size()) break;  // its LF may come with the next read
    if (unread[i + 1] != '\n') return true;
    ++i;
  }
  checked_ = i;
  return false;
}

}  // namespace corvanta::mux
