#pragma once
// Bare line endings in an HTTP/1.1 head that arrives over several reads.
// Beast's parser refuses a CR or LF that is not part of a CRLF, but once a
// head is split over reads it parses the rest only when it holds a CRLFCRLF:
// a head whose lines end in a bare LF never sends one, and would be held to
// the header timeout unanswered where the same head in one read gets 400.
#include <cstddef>
#include <string_view>

namespace corvanta::mux {

class BareLineEndScan {
 public:
  // `unread`: the head's bytes the parser has not taken yet, from the front;
  // true once they hold a bare CR or LF. Each byte is looked at once.
  bool found(std::string_view unread);
  // The parser took n bytes from the front (always whole lines).
  void consumed(std::size_t n) { checked_ = n >= checked_ ? 0 : checked_ - n; }

 private:
  std::size_t checked_ = 0;  // front bytes already seen to end their lines in CRLF
};

}  // namespace corvanta::mux
