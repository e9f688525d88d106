#pragma once
// How far ahead of its piece an open reader keeps pieces from eviction and
// asks for them. Every open reader of every torrent in the process shares
// the payload total, less the heads and tails kept for the files being read:
// each gets an even part of it, never more than the read-ahead and never
// less than the next two pieces (one arriving while the next is asked for),
// so a stream always goes on while many readers together stay within the
// total. With no total set each reader keeps the read-ahead.
#include <cstdint>

namespace cv::engine {

// The pieces a reader keeps beside those ahead: the one it reads, the one
// before it and one past the window.
inline constexpr int kWindowMargin = 3;
inline constexpr int kMinWindowAhead = 2;

void count_open_readers(int delta);
void count_kept_bytes(std::int64_t delta);
int open_readers();
std::int64_t kept_bytes();

// The pieces past the one read that each reader keeps now, for pieces of
// `piece_length` and a read-ahead of `readahead` bytes.
int window_ahead_pieces(std::int64_t readahead, std::int64_t piece_length);

// The same from given figures: `total` the payload total (0 or less: none),
// `kept` the bytes kept for heads and tails, `readers` the open readers.
int window_ahead_pieces(std::int64_t readahead, std::int64_t piece_length, std::int64_t total,
                        std::int64_t kept, int readers);

}  // namespace cv::engine
