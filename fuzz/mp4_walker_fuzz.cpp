// Hostile MP4 bytes: 64-bit box sizes, sizes below their header, table
// entry counts far beyond their tables.
#include <cstddef>
#include <cstdint>

#include "keyframe_fuzz_input.hpp"
#include "keyframes/mp4.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvanta::media;
  const Bytes bytes(data, size);
  (void)list_mp4_boxes(bytes);
  (void)is_mp4_top_level_box(bytes);
  (void)read_mp4_sync_samples(bytes);
  if (auto moov = find_mp4_box(bytes, "moov")) (void)read_mp4_sync_samples(*moov);
  corvanta::media::fuzz::walk_and_plan(bytes);
  return 0;
}
