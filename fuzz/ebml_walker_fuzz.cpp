// Hostile Matroska bytes: EBML sizes of every length (unknown size too),
// SeekHead positions that overflow, Cues anywhere.
#include <cstddef>
#include <cstdint>

#include "keyframe_fuzz_input.hpp"
#include "keyframes/mkv.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvanta::media;
  const Bytes bytes(data, size);
  auto head = read_mkv_cues(bytes);
  (void)head;
  (void)scan_for_mkv_cues(bytes);
  (void)read_mkv_cue_point(bytes);
  (void)first_video_track_number(bytes);
  (void)parse_mkv_info(bytes);
  if (auto payload = mkv_element_payload(bytes, mkv_id::kSeekHead)) parse_mkv_seek_head(*payload, head);
  corvanta::media::fuzz::walk_and_plan(bytes);
  return 0;
}
