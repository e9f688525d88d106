#pragma once
// Spare piece buffers, kept for the next piece of the same size. Touching
// fresh memory page by page (a fault for every 4 KiB, zeroed by the kernel)
// cost more than the network receive itself; an evicted piece's buffer is
// already resident. The spares plus the bytes in use never exceed the
// configured total, and a spare left untaken for a few ticks is freed.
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

// The most spare bytes kept: `limit` (0 or less: a fixed small amount) less
// the bytes in use at the time a buffer comes back. The engine passes its
// payload budget: the evictor holds the bytes in use near the configured
// total, and the room above it keeps evicted buffers for the next pieces
// instead of having fresh pages zeroed for each.
void set_spare_limit(std::int64_t limit);
// Frees the spares that have waited longer than `idle_ms`; the evictor calls
// it once a tick.
void trim_spare_buffers(std::int64_t idle_ms = 2000);
std::int64_t spare_bytes();
std::size_t spare_count();

// Makes a few buffers of `size` ready (allocated and faulted in) within the
// spare limit and a small count, whatever the size; run off the network thread after it began a new piece.
void warm_spare_buffers(int size);

}  // namespace cv::engine
