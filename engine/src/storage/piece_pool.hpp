#pragma once
// Spare piece buffers, kept for the next piece of the same size. Touching
// fresh memory (the kernel zeroes every page it faults in) cost more than the
// network receive itself; an evicted piece's buffer is already resident, so
// while the evictor frees pieces the next pieces take their buffers and no
// fresh memory is faulted in. The spares are few (kMaxSpareBytes, at least
// two buffers): eviction hands back about one buffer for each new piece, so
// a short list is enough, and a longer one only raised the resident size
// above the payload. The list is freed once nothing took from it for a few
// ticks.
#include <cstddef>
#include <cstdint>
#include <memory>

namespace cv::engine {

struct PieceBufferRelease {
  int size = 0;
  void operator()(char* buffer) const noexcept;
};
using PieceBuffer = std::unique_ptr<char[], PieceBufferRelease>;

// A buffer of `size` bytes (at least 1), a spare when one of that size is
// there; its bytes are undefined.
PieceBuffer take_piece_buffer(int size);

// Spares are kept only while the bytes in use and the spares stay within
// `limit` (0 or less: a fixed small amount), and never above the spare cap.
// The engine passes its configured total plus kMaxSpareBytes.
void set_spare_limit(std::int64_t limit);
inline constexpr std::int64_t kMaxSpareBytes = 32 * 1048576LL;
// Frees every spare once no buffer was taken for `idle_ms`, and those above
// the limit at once; the evictor calls it once a tick.
void trim_spare_buffers(std::int64_t idle_ms = 2000);
std::int64_t spare_bytes();
std::size_t spare_count();
// Buffers taken from the system so far (not from the spares), process-wide.
std::uint64_t fresh_buffer_count();

// Makes a few buffers of `size` ready (allocated and faulted in) within the
// spare limits, but only when the last buffer of that size taken was not an
// evicted one (none was there, or it was one made ready here): while pieces
// are evicted their buffers serve the next pieces, and fresh ones would only
// push them out. Run off the network thread after it began a new piece.
void warm_spare_buffers(int size);
// Whether a warming runs now.
bool spares_warming();

}  // namespace cv::engine
