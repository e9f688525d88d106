// Any bytes as the frames an HTTP/2 client sends after the connection
// preface: the session answers, closes and frees all.
#include <cstddef>
#include <cstdint>
#include <string>

#include "mux_session_harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string bytes = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  bytes.append(reinterpret_cast<const char*>(data), size);
  corvanta::mux::fuzz::run_session(bytes);
  return 0;
}
