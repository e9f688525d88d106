#pragma once
// A session stand-in for driving the slicer in tests: plain fields for what
// the slicer reads, a record of what it emitted, and a driver loop that
// feeds bytes the way a worker task feeds ffmpeg's output.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "hls/slicer.hpp"

namespace corvanta::media::test {

struct TestSlicerHost final : SlicerHost {
  explicit TestSlicerHost(std::uint64_t budget_bytes = UINT64_MAX)
      : budget(std::make_shared<StoreBudget>(budget_bytes)), store(budget) {}
  std::atomic<std::uint64_t> gen{0};
  std::atomic<bool> is_stopped{false};
  std::atomic<std::int64_t> req{0};
  std::uint64_t win = 1000;
  std::uint64_t behind = 8;
  double start = 0;
  std::atomic<std::uint32_t> sequence{1};
  std::shared_ptr<StoreBudget> budget;
  FragmentStore store;
  // Every emitted segment as the store held it right then.
  std::map<std::int64_t, SharedBytes> emitted;
  std::int64_t last_segment = -1;
  int progress = 0;

  std::uint64_t generation() const override { return gen; }
  bool stopped() const override { return is_stopped; }
  std::int64_t requested() const override { return req; }
  std::uint64_t window() const override { return win; }
  std::uint64_t keep_behind() const override { return behind; }
  double start_time() const override { return start; }
  std::uint32_t next_fragment_sequence() override { return sequence.fetch_add(1); }
  void segment_emitted(std::int64_t index) override {
    last_segment = index;
    emitted[index] = store.get_segment(index);
  }
  void signal_progress() override { ++progress; }
};

// Runs the slicer over a byte source until its loop ends. `read` fills the
// next chunk and answers false at the end of the stream; `on_wait` runs for
// every WaitForRoom (a player asking for more) and answers false to give up.
inline Fmp4Slicer::End drive_slicer(Fmp4Slicer& slicer, const std::function<bool(std::string&)>& read,
                                    const std::function<bool()>& on_wait) {
  std::string chunk;
  for (;;) {
    switch (slicer.run()) {
      case Fmp4Slicer::Step::NeedData:
        chunk.clear();
        if (read(chunk))
          slicer.feed(chunk);
        else
          slicer.end_of_input();
        break;
      case Fmp4Slicer::Step::WaitForRoom:
        if (!on_wait()) return {Fmp4Slicer::EndKind::Superseded, "gave up waiting"};
        break;
      case Fmp4Slicer::Step::Ended:
        return slicer.end();
    }
  }
}

// Feeds a whole string in chunks of `chunk` bytes.
inline std::function<bool(std::string&)> chunks_of(const std::string& bytes, std::size_t chunk) {
  auto pos = std::make_shared<std::size_t>(0);
  return [&bytes, chunk, pos](std::string& out) {
    if (*pos >= bytes.size()) return false;
    out.assign(bytes, *pos, chunk);
    *pos += chunk;
    return true;
  };
}

}  // namespace corvanta::media::test
