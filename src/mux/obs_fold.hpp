#pragma once
// Folded field lines in an HTTP/1.1 head: a line after the request line that
// starts with SP or HTAB continues the field above it (obs-fold). Beast's
// parser joins such lines into one value; the head is refused instead,
// however the reads split it.
#include <cstddef>
#include <string_view>

namespace corvanta::mux {

class ObsFoldScan {
 public:
  // `unread`: the head's bytes the parser has not taken yet, from the front;
  // true once a line after the request line starts with SP or HTAB. The scan
  // ends at the empty line that ends the head; each byte is looked at once.
  bool found(std::string_view unread);
  // The parser took n bytes from the front (always whole lines).
  void consumed(std::size_t n);

 private:
  std::size_t checked_ = 0;  // front bytes already looked at
  bool line_start_ = true;   // the byte at checked_ starts a line
  bool past_request_line_ = false;
  bool head_ended_ = false;
};

}  // namespace corvanta::mux
