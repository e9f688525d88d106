// Input: four parameter bytes (start segment, read size, window, exit), then
// the bytes ffmpeg would write. The slicer runs over them as a worker drives
// it; the box parsers also run on the raw bytes.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fmp4/boxes.hpp"
#include "fmp4/fragment.hpp"
#include "hls/slicer.hpp"

namespace {

using namespace corvanta::media;

// The slicer's host, reduced to plain fields: it is never stopped and its generation stays 0, so
// only the requested segment, raised by the loop below, changes how far the slicer may go.
struct FuzzHost final : SlicerHost {
  std::int64_t req = 0;
  std::uint64_t win = 6;
  std::uint32_t sequence = 1;
  FragmentStore store;
  std::int64_t last = -1;
  std::uint64_t generation() const override { return 0; }
  bool stopped() const override { return false; }
  std::int64_t requested() const override { return req; }
  std::uint64_t window() const override { return win; }
  std::uint64_t keep_behind() const override { return 8; }
  double start_time() const override { return 0.5; }
  std::uint32_t next_fragment_sequence() override { return sequence++; }
  void segment_emitted(std::int64_t index) override {
    // The store never drops the segment it is given.
    if (!store.get_segment(index)) __builtin_trap();
    last = index;
  }
  void signal_progress() override {}
};

// Segment 0 lasts 1 second and the 23 after it 4 seconds each, so segment 23 starts at 1 + 4 * 22
// = 89 and ends at the total of 93.
std::shared_ptr<const SegmentPlan> fuzz_plan() {
  auto p = std::make_shared<SegmentPlan>();
  p->segments.push_back({0, 0, 1});
  for (std::uint64_t i = 1; i < 24; ++i) p->segments.push_back({i, 1 + 4.0 * (i - 1), 4});
  p->total_duration_sec = 93;
  p->target_duration_sec = 4;
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Without all four parameter bytes, the size of the stream below would wrap.
  if (size < 4) return 0;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 4, size - 4);

  std::size_t box_start = 0;  // walked boxes lie end to end
  for (const auto& e : walk_boxes(stream)) {
    // A box has at least 8 header bytes and ends inside the stream; the substr below relies on
    // both.
    if (e.content_start < box_start + 8 || e.content_start > e.end || e.end > stream.size()) __builtin_trap();
    std::string box(stream.substr(box_start, e.end - box_start));
    (void)parse_init_segment(box);
    (void)parse_fragment_timing(box, 1);
    // Works in place on the copy and must keep its length, as the check after it demands.
    rewrite_mfhd_sequence(box, 7);
    if (box.size() != e.end - box_start) __builtin_trap();
    box_start = e.end;
  }

  FuzzHost host;
  // Gives 0 to 25 while the plan ends at segment 23, so starts past the end are tried too.
  const std::uint64_t start = data[0] % 26;
  // From 1 to 24736 bytes; never 0, so each feed moves pos forward.
  const std::size_t chunk = 1 + static_cast<std::size_t>(data[1]) * 97;
  host.win = 1 + data[2] % 16;
  host.req = static_cast<std::int64_t>(start);
  Fmp4Slicer slicer(host, fuzz_plan(), host.store, start, 0);
  std::size_t pos = 0;
  // The step limit ends the run even if the slicer never reports its end.
  for (int steps = 0; steps < 1000000; ++steps) {
    const auto step = slicer.run();
    if (step == Fmp4Slicer::Step::Ended) break;
    if (step == Fmp4Slicer::Step::WaitForRoom) {
      // Asking for the next segment is what makes room; no input is consumed in this step.
      ++host.req;
    } else if (pos < stream.size()) {
      slicer.feed(stream.substr(pos, chunk));
      pos += chunk;
    } else {
      // Repeated on each further step that wants input, until the slicer reports its end.
      slicer.end_of_input();
    }
  }
  slicer.flush();
  if (data[3] & 1) slicer.fill_tail_after_clean_exit();
  if (host.store.total_bytes() > 3 * kStoreMaxBytes) __builtin_trap();
  return 0;
}
