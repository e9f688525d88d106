// Piece buffers over whole-file reads through MemDiskIO: a torrent past its
// cap asks for an eviction pass at once, the evicted buffers serve the next
// pieces, and payload plus spares stay within the total and the spare cap.
#include <gtest/gtest.h>

#include <utility>

#include <algorithm>
#include <atomic>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <libtorrent/peer_request.hpp>

#include "loopback_swarm.hpp"
#include "storage/evictor.hpp"
#include "storage/mem_disk_io.hpp"
#include "storage/mem_globals.hpp"
#include "storage/memory_pressure.hpp"
#include "storage/piece_pool.hpp"

namespace cv::engine {
namespace {

constexpr int kPiece = 4 * static_cast<int>(kMiB);
constexpr int kPieces = 40;  // a 160 kMiB file
constexpr std::int64_t kTotal = 64 * kMiB;
constexpr std::int64_t kTorrentCap = 16 * kMiB;

class BufferReuseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    trim_spare_buffers(-1);
    // Other tests' storages may still hold bytes: the limits sit above them.
    base = bytes_in_use();
    set_memory_total(base + kTotal);
    set_torrent_eviction_mark(kTorrentCap);
    set_memory_budget(4 * kMiB, memory_budget_for_total(base + kTotal));
    pressure = add_pressure_listener([this] { asked = true; });
  }
  void TearDown() override {
    remove_pressure_listener(pressure);
    disk.reset();
    set_torrent_eviction_mark(0);
    set_memory_total(0);
    set_memory_budget(64 * kMiB, 0);
    trim_spare_buffers(-1);
  }

  lt::storage_holder add() {
    lt::file_storage fs;
    fs.set_piece_length(kPiece);
    fs.add_file("t/movie.bin", static_cast<std::int64_t>(kPiece) * kPieces);
    fs.set_num_pieces(kPieces);
    files = fs;
    lt::sha1_hash ih;
    ih[0] = 0x5b;
    ih[1] = 0x17;
    lt::storage_params p(files, nullptr, path, lt::storage_mode_sparse, prio, ih);
    auto holder = disk->new_torrent(p, nullptr);
    storage = find_storage(StorageKey(ih));
    return holder;
  }

  void write_piece(lt::storage_index_t at, int piece) {
    const auto noop = [](const lt::storage_error&) {};
    for (int off = 0; off < kPiece; off += kBlockSize)
      disk->async_write(at, {lt::piece_index_t(piece), off, kBlockSize}, block.data(), nullptr, noop);
    ioc.poll();
    ioc.restart();
  }

  std::int64_t base = 0;
  std::uint64_t pressure = 0;
  std::atomic<bool> asked{false};
  lt::io_context ioc;
  std::unique_ptr<MemDiskIO> disk =
      std::make_unique<MemDiskIO>(ioc, 1, std::make_shared<std::atomic<bool>>(false));
  lt::file_storage files;
  lt::aux::vector<lt::download_priority_t, lt::file_index_t> prio;
  std::string path;
  StoragePtr storage;
  std::vector<char> block = std::vector<char>(kBlockSize, 'r');
};

TEST_F(BufferReuseTest, ATorrentPastItsCapAsksForEvictionAtOnce) {
  auto a = add();
  ASSERT_TRUE(storage);
  for (int p = 0; p < 4; ++p) write_piece(a, p);
  EXPECT_FALSE(asked.load()) << "within the cap";
  write_piece(a, 4);
  EXPECT_TRUE(asked.load()) << "a new piece past the cap";
}

TEST_F(BufferReuseTest, RepeatedWholeFileReadsReuseEvictedBuffers) {
  auto a = add();
  ASSERT_TRUE(storage);
  Evictor evictor(kTorrentCap, base + kTotal, std::make_shared<std::atomic<bool>>(false));
  const std::vector<EvictTarget> targets = {{lt::torrent_handle(), storage}};
  storage->add_reader();  // a streaming reader: evicted pieces are not forgotten
  std::int64_t peak = 0;
  std::uint64_t fresh_after_first = 0;
  for (int pass = 0; pass < 3; ++pass) {
    for (int p = 0; p < kPieces; ++p) {
      storage->set_reader_position(1, p);
      write_piece(a, p);
      storage->mark_verified(p);
      // What the tick thread's urgent pass does when asked.
      if (asked.exchange(false)) evictor.run(targets);
      peak = std::max(peak, bytes_in_use() - base + spare_bytes());
    }
    if (pass == 0) {
      // Warming begun while the cache filled may still be finishing.
      ASSERT_TRUE(test::wait_until([] { return !spares_warming(); }));
      fresh_after_first = fresh_buffer_count();
    }

  }
  storage->remove_reader(1);
  EXPECT_GT(evictor.evicted_count(), static_cast<std::uint32_t>(2 * kPieces));
  EXPECT_EQ(fresh_buffer_count(), fresh_after_first)
      << "every piece after the first pass took an evicted piece's buffer";
  EXPECT_LE(peak, kTotal + kMaxSpareBytes);
  EXPECT_LE(storage->bytes_held(), kTorrentCap + 4 * kPiece);
}

}  // namespace
}  // namespace cv::engine
