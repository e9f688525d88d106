// Any bytes, as a transport stream sample and as Annex B, and the first
// bytes as one NAL unit: nothing may be read past its end.
#include <cstddef>
#include <cstdint>

#include "decoder/sei_hdr/sei_hdr.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvanta::decoder;
  Bytes bytes(data, size);
  volatile bool sink = detect_hdr_sei(bytes).both();
  sink = sink || scan_annexb_for_hdr_sei(bytes).mastering_display;
  HdrFlags flags;
  parse_hevc_prefix_sei(bytes.first(size < 64 ? size : 64), flags);
  (void)sink;
  return 0;
}
