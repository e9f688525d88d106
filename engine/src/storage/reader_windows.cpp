/*
 * Splits the payload total among the open readers. Reader and kept-byte counts live in two
 * process-wide atomics changed by signed deltas, and each window is computed afresh from their
 * current values, so it narrows as readers open.
 */
#include "storage/reader_windows.hpp"

#include <algorithm>
#include <atomic>

#include "storage/mem_globals.hpp"

namespace cv::engine {
namespace {

std::atomic<int> g_open_readers{0};
std::atomic<std::int64_t> g_kept_bytes{0};

}  // namespace

void count_open_readers(int delta) { g_open_readers.fetch_add(delta); }
void count_kept_bytes(std::int64_t delta) { g_kept_bytes.fetch_add(delta); }
int open_readers() { return g_open_readers.load(); }
std::int64_t kept_bytes() { return g_kept_bytes.load(); }

int window_ahead_pieces(std::int64_t readahead, std::int64_t piece_length, std::int64_t total,
                        std::int64_t kept, int readers) {
  const std::int64_t L = std::max<std::int64_t>(piece_length, 1);
  const std::int64_t most = std::max<std::int64_t>((std::max<std::int64_t>(readahead, 0) + L - 1) / L, 1);
  if (total <= 0) return static_cast<int>(std::min<std::int64_t>(most, 1 << 30));
  const std::int64_t share = std::max<std::int64_t>(total - std::max<std::int64_t>(kept, 0), 0) /
                             std::max(readers, 1);
  // With 4 MiB pieces, a 100 MiB total, 20 MiB kept and two readers, the share is 40 MiB or 10
  // pieces, so 7 ahead.
  const std::int64_t ahead = share / L - kWindowMargin;
  // The floor is capped at `most` because std::clamp needs low <= high.
  return static_cast<int>(std::clamp<std::int64_t>(ahead, std::min<std::int64_t>(kMinWindowAhead, most),
                                                   std::min<std::int64_t>(most, 1 << 30)));
}

int window_ahead_pieces(std::int64_t readahead, std::int64_t piece_length) {
  return window_ahead_pieces(readahead, piece_length, eviction_mark(), kept_bytes(), open_readers());
}

}  // namespace cv::engine
