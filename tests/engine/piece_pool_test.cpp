// Spare piece buffers: reused by the next piece of the same size, few, never
// above the limit together with the bytes in use, freed when idle; warming
// only while no evicted buffer comes back.
#include <gtest/gtest.h>

#include <utility>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <vector>

#ifdef __linux__
#include <sys/mman.h>
#endif

#include "config/config.hpp"
#include "storage/mem_globals.hpp"
#include "storage/mem_storage.hpp"
#include "storage/piece_pool.hpp"

namespace cv::engine {
namespace {

constexpr int kSize = 3 * 65536 + 100;  // no other test uses this size

class PiecePoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    trim_spare_buffers(-1);
    set_spare_limit(64 * kMiB);
  }
  void TearDown() override {
    trim_spare_buffers(-1);
    set_spare_limit(0);
  }
};

TEST_F(PiecePoolTest, ReusesABufferOfTheSameSizeOnly) {
  char* first = nullptr;
  {
    PieceBuffer b = take_piece_buffer(kSize);
    first = b.get();
  }
  EXPECT_EQ(spare_bytes(), kSize);
  PieceBuffer other = take_piece_buffer(kSize + 1);
  EXPECT_NE(other.get(), first);
  PieceBuffer again = take_piece_buffer(kSize);
  EXPECT_EQ(again.get(), first);
  EXPECT_EQ(spare_bytes(), 0);
}

TEST_F(PiecePoolTest, SparesAndBytesInUseStayWithinTheTotal) {
  // Room for two spares beside what other pieces of the process hold.
  set_spare_limit(bytes_in_use() + 2 * kSize + kSize / 2);
  {
    std::vector<PieceBuffer> held;
    for (int i = 0; i < 4; ++i) held.push_back(take_piece_buffer(kSize));
  }
  EXPECT_EQ(spare_bytes(), 2 * kSize);

  // Warming stops at the same limit.
  trim_spare_buffers(-1);
  warm_spare_buffers(kSize);
  EXPECT_EQ(spare_bytes(), 2 * kSize);
  set_spare_limit(bytes_in_use() + kSize / 2);
  trim_spare_buffers(60000);  // not idle, but over the limit now
  EXPECT_EQ(spare_bytes(), 0);
}

TEST_F(PiecePoolTest, SmallPiecesKeepTheSpareListShort) {
  // A large total and tiny pieces: neither warming nor returned buffers may
  // grow the list by the byte limit alone.
  set_spare_limit(1024 * kMiB);
  take_piece_buffer(16);  // none there: warming is wanted
  trim_spare_buffers(-1);
  warm_spare_buffers(16);
  EXPECT_GE(spare_count(), 2u);
  EXPECT_LE(spare_count(), 8u);
  {
    std::vector<PieceBuffer> held;
    for (int i = 0; i < 5000; ++i) held.push_back(take_piece_buffer(17));
  }
  EXPECT_LE(spare_count(), 64u);
  warm_spare_buffers(16);
  EXPECT_LE(spare_count(), 64u);
}

#ifdef __linux__
TEST_F(PiecePoolTest, ALargeBufferNotKeptGoesBackToTheSystem) {
  // No room for a spare: the buffer is handed back, not parked in malloc's
  // free lists where it would stay resident.
  set_spare_limit(bytes_in_use() + 1);
  constexpr int kLarge = 4 * 1048576;
  char* at = nullptr;
  {
    PieceBuffer b = take_piece_buffer(kLarge);
    at = b.get();
    std::fill(at, at + kLarge, 'x');
  }
  EXPECT_EQ(spare_bytes(), 0);
  unsigned char resident = 0;
  errno = 0;
  EXPECT_EQ(::mincore(at, 4096, &resident), -1);
  EXPECT_EQ(errno, ENOMEM);
}
#endif

TEST_F(PiecePoolTest, IdleSparesAreFreed) {
  take_piece_buffer(kSize);
  trim_spare_buffers(-1);
  warm_spare_buffers(kSize);
  EXPECT_GE(spare_bytes(), 2 * kSize);
  trim_spare_buffers(60000);
  EXPECT_GE(spare_bytes(), 2 * kSize);
  trim_spare_buffers(-1);
  EXPECT_EQ(spare_bytes(), 0);
}

TEST_F(PiecePoolTest, FewSparesWhateverTheRoom) {
  // A large total: a torrent's whole cache handed back at once (a close, a
  // burst of evictions) keeps only a few buffers resident.
  set_spare_limit(4096 * kMiB);
  constexpr int kLarge = 4 * 1048576;
  {
    std::vector<PieceBuffer> held;
    for (int i = 0; i < 32; ++i) held.push_back(take_piece_buffer(kLarge));
  }
  EXPECT_GE(spare_bytes(), 2 * kLarge);
  EXPECT_LE(spare_bytes(), kMaxSpareBytes);
  // Pieces larger than the cap still keep two for the next pieces.
  trim_spare_buffers(-1);
  constexpr int kHuge = 24 * 1048576;
  {
    std::vector<PieceBuffer> held;
    for (int i = 0; i < 4; ++i) held.push_back(take_piece_buffer(kHuge));
  }
  EXPECT_EQ(spare_bytes(), 2 * kHuge);
}

TEST_F(PiecePoolTest, WarmingWaitsWhileEvictedBuffersComeBack) {
  // Nothing handed back yet (the cache is filling): warming makes buffers ready.
  take_piece_buffer(kSize);
  trim_spare_buffers(-1);
  const auto before = fresh_buffer_count();
  warm_spare_buffers(kSize);
  const auto warmed = fresh_buffer_count() - before;
  EXPECT_GE(warmed, 2u);
  EXPECT_EQ(spare_bytes(), static_cast<std::int64_t>(warmed) * kSize);

  // Taking a warmed buffer asks for another.
  PieceBuffer a = take_piece_buffer(kSize);
  warm_spare_buffers(kSize);
  EXPECT_EQ(fresh_buffer_count() - before, warmed + 1);

  // An evicted piece's buffer is taken before the warmed ones, and then
  // warming adds none: eviction hands back one for each new piece.
  char* evicted = a.get();
  a.reset();
  PieceBuffer b = take_piece_buffer(kSize);
  EXPECT_EQ(b.get(), evicted);
  warm_spare_buffers(kSize);
  EXPECT_EQ(fresh_buffer_count() - before, warmed + 1);
}

TEST_F(PiecePoolTest, AReusedBufferGetsItsPadBytesZeroed) {
  // Piece 1 of 65536 bytes: 1000 data bytes, then a pad file to its end.
  lt::file_storage fs;
  fs.set_piece_length(65536);
  fs.add_file("t/a", 65536 + 1000);
  fs.add_file("t/pad", 65536 - 1000, lt::file_storage::flag_pad_file);
  fs.set_num_pieces(2);
  MemStorage s(fs, StorageKey(), std::make_shared<std::atomic<bool>>(false));
  std::vector<char> dirty(kBlockSize, 'x');
  for (int off = 0; off < 65536; off += kBlockSize) s.write_block(0, off, dirty.data(), kBlockSize);
  s.clear_piece(0);  // its buffer, full of 'x', becomes a spare of 65536 bytes
  ASSERT_GE(spare_bytes(), 65536);

  s.write_block(1, 0, dirty.data(), 1000);
  EXPECT_EQ(spare_bytes(), 0);  // the piece took that buffer
  const PiecePtr p = s.piece_for_read(1);
  ASSERT_TRUE(p);
  EXPECT_TRUE(std::all_of(p->data.get() + 1000, p->data.get() + 65536, [](char c) { return c == 0; }));
  EXPECT_TRUE(s.is_complete(p));
}

}  // namespace
}  // namespace cv::engine
