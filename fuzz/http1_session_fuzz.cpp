// Any bytes as what an HTTP/1.1 client sends on one connection (heads,
// bodies, pipelined requests): the session answers, closes and frees all.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mux_session_harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  corvanta::mux::fuzz::run_session(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
