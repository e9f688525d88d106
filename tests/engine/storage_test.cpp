// MemStorage, the memory budget and MemDiskIO without a swarm.
#include <gtest/gtest.h>

#include <utility>

#include <atomic>
#include <cstring>

#include <boost/asio/io_context.hpp>
#include <libtorrent/disk_observer.hpp>
#include <libtorrent/hasher.hpp>
#include <libtorrent/peer_request.hpp>

#include "storage/evictor.hpp"
#include "storage/mem_disk_io.hpp"
#include "storage/mem_globals.hpp"
#include "storage/mem_storage.hpp"
#include "storage/memory_pressure.hpp"
#include "storage/reader_windows.hpp"

namespace cv::engine {
namespace {


struct FileSpec {
  std::int64_t size;
  bool pad;
};

lt::file_storage layout(int piece_length, const std::vector<FileSpec>& files) {
  lt::file_storage fs;
  fs.set_piece_length(piece_length);
  int n = 0;
  for (const auto& f : files)
    fs.add_file("t/f" + std::to_string(n++), f.size, f.pad ? lt::file_storage::flag_pad_file : lt::file_flags_t{});
  fs.set_num_pieces(static_cast<int>((fs.total_size() + piece_length - 1) / piece_length));
  return fs;
}

StopFlag no_stop() { return std::make_shared<std::atomic<bool>>(false); }

// Writes every block of the piece and marks it verified.
void fill(MemStorage& s, int piece) {
  std::vector<char> block(kBlockSize, 'x');
  for (int off = 0; off < s.piece_size(piece); off += kBlockSize)
    s.write_block(piece, off, block.data(), std::min(kBlockSize, s.piece_size(piece) - off));
  s.mark_verified(piece);
}

class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override { set_memory_budget(64 * kMiB, 0); }
  void TearDown() override {
    set_soft_keep_head(false);
    set_memory_budget(64 * kMiB, 0);
    set_memory_total(0);
  }
};

TEST(MemoryBudget, FollowsTheTotal) {
  const struct {
    std::int64_t total, budget;
  } cases[] = {{0, 0},
               {-5, -5},
               {1, 1 + 16 * kMiB},
               {96 * kMiB, 112 * kMiB},  // a 256 MiB server budget's payload
               {97 * kMiB, 97 * kMiB + 97 * kMiB / 6},
               {315 * kMiB, 367 * kMiB + kMiB / 2},
               {8192 * kMiB, 8192 * kMiB + 8192 * kMiB / 6}};
  for (const auto& c : cases) EXPECT_EQ(memory_budget_for_total(c.total), c.budget) << c.total;
}

TEST_F(StorageTest, PiecesSizesBlocksAndPadBytes) {
  // 40000 bytes of data, a pad file filling the rest of piece 0 and all of
  // piece 1, then a 1-byte file alone in the last piece.
  MemStorage s(layout(65536, {{40000, false}, {65536 - 40000 + 65536, true}, {1, false}}),
               StorageKey(), no_stop());
  ASSERT_EQ(s.num_pieces(), 3);
  EXPECT_EQ(s.piece_size(2), 1);
  EXPECT_EQ(s.piece_size(3), 0);

  // Pad-only piece: complete with zeros as soon as a hash lookup creates it.
  auto pad = s.piece_for_hash(1);
  ASSERT_TRUE(pad);
  EXPECT_TRUE(s.is_complete(pad));
  EXPECT_TRUE(std::all_of(pad->data.get(), pad->data.get() + pad->length, [](char c) { return c == 0; }));

  // Piece 0: its last block (49152..65535) is pad only, the others need data.
  std::vector<char> data(kBlockSize, 'a');
  EXPECT_EQ(s.write_block(0, 0, data.data(), kBlockSize), WriteResult::created);
  EXPECT_EQ(s.write_block(0, kBlockSize, data.data(), kBlockSize), WriteResult::into_existing);
  EXPECT_FALSE(s.is_complete(s.piece_for_read(0)));
  EXPECT_EQ(s.write_block(0, 2 * kBlockSize, data.data(), kBlockSize), WriteResult::into_existing);
  EXPECT_TRUE(s.is_complete(s.piece_for_read(0)));
  EXPECT_EQ(s.piece_for_read(0)->data[60000], 0);

  // A write passing the end of its piece is dropped whole.
  EXPECT_EQ(s.write_block(2, 0, data.data(), 2), WriteResult::dropped);
  EXPECT_EQ(s.piece_for_read(2), nullptr);
  EXPECT_EQ(s.write_block(2, 0, data.data(), 1), WriteResult::created);
  EXPECT_TRUE(s.is_complete(s.piece_for_read(2)));
  EXPECT_EQ(s.bytes_held(), 65536 + 65536 + 1);
  s.close();
  EXPECT_EQ(s.bytes_held(), 0);
  EXPECT_EQ(s.write_block(2, 0, data.data(), 1), WriteResult::dropped);
}

TEST_F(StorageTest, ReaderWindowKeepSetsAndEvictionOrder) {
  MemStorage s(layout(static_cast<int>(kMiB), {{100 * kMiB, false}}), StorageKey(), no_stop());
  s.set_readahead(64 * kMiB);
  for (int p = 0; p < 100; ++p) fill(s, p);
  s.add_reader();
  s.set_reader_position(1, 10);
  s.keep_range(0, 1);
  s.keep_range(98, 99);
  std::set<int> evictable;
  for (const auto& c : s.candidate_list()) evictable.insert(c.index);
  for (int p = 9; p <= 75; ++p) EXPECT_EQ(evictable.count(p), 0u) << p;
  EXPECT_EQ(evictable.count(8), 1u);
  EXPECT_EQ(evictable.count(76), 1u);
  EXPECT_EQ(evictable.count(0), 0u);
  EXPECT_EQ(evictable.count(99), 0u);

  // One byte of eviction frees one whole piece, the least recently used.
  s.piece_for_read(2);  // piece 2 is now the most recent of the unprotected
  const auto one = s.eviction_candidates(1);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0], 3);
  std::vector<int> evicted;
  EXPECT_EQ(s.evict(one, evicted), kMiB);
  EXPECT_EQ(evicted, std::vector<int>{3});
  EXPECT_TRUE(s.any_unforgotten(0, 10));

  // Soft keep head: the kept pieces go last once the reader leaves.
  set_soft_keep_head(true);
  s.remove_reader(1);
  const auto all = s.eviction_candidates(1000 * kMiB);
  ASSERT_GE(all.size(), 4u);
  const std::set<int> last4(all.end() - 4, all.end());
  EXPECT_EQ(last4, (std::set<int>{0, 1, 98, 99}));
}

TEST(ReaderWindows, ShareThePayloadTotalAmongOpenReaders) {
  constexpr std::int64_t L = kMiB;
  const struct {
    std::int64_t readahead, total, kept;
    int readers;
    int ahead;
  } cases[] = {
      {32 * kMiB, 0, 0, 20, 32},                // no total: the read-ahead whatever the readers
      {32 * kMiB, 112 * kMiB, 12 * kMiB, 1, 32},  // one reader: the read-ahead
      {32 * kMiB, 112 * kMiB, 12 * kMiB, 4, 22},  // 100 MiB / 4 less the 3 pieces beside
      {32 * kMiB, 112 * kMiB, 24 * kMiB, 20, 2},  // 4.4 MiB each: the floor of two pieces
      {32 * kMiB, 112 * kMiB, 200 * kMiB, 2, 2},  // kept beyond the total: still the floor
      {1 * kMiB, 112 * kMiB, 0, 20, 1},         // a read-ahead below the floor stays what it is
      {32 * kMiB + 1, 0, 0, 1, 33},             // a part piece counts whole
  };
  for (const auto& c : cases)
    EXPECT_EQ(window_ahead_pieces(c.readahead, L, c.total, c.kept, c.readers), c.ahead)
        << c.readahead << " " << c.total << " " << c.kept << " " << c.readers;
}

TEST_F(StorageTest, ManyReadersShareThePayloadTotal) {
  MemStorage s(layout(static_cast<int>(kMiB), {{240 * kMiB, false}}), StorageKey(), no_stop());
  s.set_readahead(32 * kMiB);
  set_memory_total(112 * kMiB);
  for (int p = 0; p < 240; ++p) fill(s, p);
  const auto protected_pieces = [&] {
    std::set<int> evictable;
    for (const auto& c : s.candidate_list()) evictable.insert(c.index);
    return 240 - static_cast<int>(evictable.size());
  };
  s.add_reader();
  s.set_reader_position(1, 0);
  EXPECT_EQ(protected_pieces(), 34);  // 0..33: the piece, 32 ahead and one past
  // Twenty readers 12 pieces apart: 112 MiB / 20 leaves each the piece
  // before, the one read, two ahead and one past.
  for (std::uint64_t r = 2; r <= 20; ++r) s.add_reader();
  for (std::uint64_t r = 1; r <= 20; ++r) s.set_reader_position(r, static_cast<int>(r - 1) * 12 + 1);
  EXPECT_EQ(s.window_ahead(), 2);
  EXPECT_EQ(protected_pieces(), 20 * 5);
  EXPECT_LE(protected_pieces() * kMiB, 112 * kMiB);
  for (std::uint64_t r = 1; r <= 20; ++r) s.remove_reader(r);
  EXPECT_EQ(open_readers(), 0);
  EXPECT_EQ(protected_pieces(), 0);
}

TEST_F(StorageTest, UnverifiedPiecesAreNeverEvicted) {
  MemStorage s(layout(static_cast<int>(kMiB), {{4 * kMiB, false}}), StorageKey(), no_stop());
  std::vector<char> block(kBlockSize, 'z');
  for (int p = 0; p < 4; ++p) s.write_block(p, 0, block.data(), kBlockSize);
  fill(s, 3);
  Evictor evictor(1, 1, no_stop());  // caps far below what is held
  auto storage = std::shared_ptr<MemStorage>(&s, [](MemStorage*) {});
  evictor.run({{lt::torrent_handle(), storage}});
  EXPECT_EQ(evictor.evicted_count(), 1u);
  EXPECT_EQ(s.bytes_held(), 3 * kMiB);
  for (int p = 0; p < 3; ++p) EXPECT_TRUE(s.piece_for_read(p)) << p;
  // Partly written pieces are reported as missing with their buffer.
  const auto missing = s.missing_pieces(0, 3);
  ASSERT_EQ(missing.size(), 4u);
  EXPECT_TRUE(missing[0].has_buffer);
  EXPECT_FALSE(missing[3].has_buffer);
}

// What libtorrent once verified stays counted after the piece is evicted:
// the v2 check of a forget goes by it (storage/v2_recheck).
TEST_F(StorageTest, VerifiedOnceStaysCountedAfterEviction) {
  MemStorage s(layout(static_cast<int>(kMiB), {{4 * kMiB, false}}), StorageKey(), no_stop());
  fill(s, 0);
  fill(s, 1);
  EXPECT_TRUE(s.ever_verified(0, 1));
  EXPECT_FALSE(s.ever_verified(0, 2));
  std::vector<int> evicted;
  s.evict({0}, evicted);
  ASSERT_EQ(evicted, std::vector<int>{0});
  EXPECT_TRUE(s.ever_verified(0, 1));
  s.mark_verified(3);  // no buffer here: counted all the same
  s.mark_verified(2);
  EXPECT_TRUE(s.ever_verified(0, 3));
  EXPECT_FALSE(s.ever_verified(2, 4));
}

// An evicted piece wanted back: only its own SHA-1 makes it readable again;
// until then peers and readers never see it, and bad bytes are dropped.
TEST_F(StorageTest, ARefetchedPieceIsServedOnlyOnceItsHashMatches) {
  MemStorage s(layout(65536, {{3 * 65536, false}}), StorageKey(), no_stop());
  const std::string good(65536, 'g');
  const lt::sha1_hash good_hash = lt::hasher(good.data(), static_cast<int>(good.size())).final();
  for (int p = 0; p < 3; ++p) fill(s, p);
  std::vector<int> evicted;
  s.evict({1, 2}, evicted);
  ASSERT_EQ(evicted.size(), 2u);
  EXPECT_TRUE(s.absent(1));
  EXPECT_FALSE(s.absent(0));
  const auto generation = s.absent_generation();

  // Only evicted pieces of the range are wanted, with their hash.
  EXPECT_TRUE(s.want_refetch(0, 1, [&](int) { return good_hash; }));
  EXPECT_FALSE(s.want_refetch(0, 1, [&](int) { return good_hash; }));
  EXPECT_EQ(s.refetch_wanted(), std::vector<int>{1});
  EXPECT_EQ(s.write_refetch_block(2, 0, good.data(), kBlockSize), WriteResult::dropped);

  for (const char tag : {'b', 'g'}) {
    SCOPED_TRACE(tag);
    const std::string bytes(65536, tag);
    for (int off = 0; off < 65536; off += kBlockSize) {
      EXPECT_EQ(s.finish_refetch(1), MemStorage::RefetchOutcome::incomplete);
      EXPECT_NE(s.write_refetch_block(1, off, bytes.data() + off, kBlockSize), WriteResult::dropped);
    }
    // Complete but unchecked: neither a peer read nor a lost-alert check
    // may take it for had.
    EXPECT_FALSE(s.serves(s.piece_for_read(1), 1));
    EXPECT_FALSE(s.complete_unverified(1));
    EXPECT_TRUE(s.absent(1));
    if (tag == 'b') {
      EXPECT_EQ(s.finish_refetch(1), MemStorage::RefetchOutcome::corrupt);
      EXPECT_FALSE(s.piece_for_read(1));  // dropped, still wanted
      EXPECT_EQ(s.refetch_wanted(), std::vector<int>{1});
    } else {
      EXPECT_EQ(s.finish_refetch(1), MemStorage::RefetchOutcome::verified);
    }
  }
  const auto back = s.piece_for_read(1);
  ASSERT_TRUE(back);
  EXPECT_TRUE(s.serves(back, 1));
  EXPECT_EQ(std::memcmp(back->data.get(), good.data(), good.size()), 0);
  EXPECT_FALSE(s.absent(1));
  EXPECT_TRUE(s.refetch_wanted().empty());
  EXPECT_NE(s.absent_generation(), generation);

  // A recheck gives a refetch under way up along with the evicted pieces,
  // and drops its partial buffer.
  EXPECT_TRUE(s.want_refetch(2, 2, [&](int) { return good_hash; }));
  s.write_refetch_block(2, 0, good.data(), kBlockSize);
  EXPECT_EQ(s.take_unforgotten(), std::vector<int>{2});
  EXPECT_FALSE(s.piece_for_read(2));
  EXPECT_FALSE(s.absent(2));
  EXPECT_EQ(s.write_refetch_block(2, 0, good.data(), kBlockSize), WriteResult::dropped);
}

struct CountingObserver : lt::disk_observer {
  void on_disk() override { ++calls; }
  int calls = 0;
};

class DiskTest : public StorageTest {
 protected:
  lt::io_context ioc;
  std::unique_ptr<MemDiskIO> disk = std::make_unique<MemDiskIO>(ioc, 1, no_stop());
  lt::file_storage fs = layout(65536, {{4 * 65536, false}});
  lt::aux::vector<lt::download_priority_t, lt::file_index_t> prio;
  std::string path;

  lt::storage_holder add(char tag) {
    lt::sha1_hash ih;
    ih[0] = static_cast<std::uint8_t>(tag);
    lt::storage_params p(fs, nullptr, path, lt::storage_mode_sparse, prio, ih);
    return disk->new_torrent(p, nullptr);
  }
};

TEST_F(DiskTest, HandlersArePostedAndSlotsReused) {
  auto a = add(1), b = add(2), c = add(3), d = add(4);
  EXPECT_EQ(static_cast<int>(static_cast<lt::storage_index_t>(d)), 3);
  d.reset();
  auto e = add(5);
  EXPECT_EQ(static_cast<int>(static_cast<lt::storage_index_t>(e)), 3);

  std::vector<char> block(kBlockSize, 'q');
  int written = 0;
  lt::peer_request r{lt::piece_index_t(0), 0, kBlockSize};
  disk->async_write(a, r, block.data(), nullptr, [&](const lt::storage_error& err) {
    EXPECT_FALSE(err);
    ++written;
  });
  EXPECT_EQ(written, 0);  // never inline
  bool read_failed = false;
  disk->async_read(a, r, [&](lt::disk_buffer_holder h, const lt::storage_error& err) {
    read_failed = !h && err.ec == boost::asio::error::eof;
  });
  ioc.run();
  EXPECT_EQ(written, 1);
  EXPECT_TRUE(read_failed);  // the piece's other blocks are missing

  // A write after removal still reports success and stores nothing.
  const lt::storage_index_t gone = b;
  b.reset();
  ioc.restart();
  disk->async_write(gone, r, block.data(), nullptr, [&](const lt::storage_error& err) {
    EXPECT_FALSE(err);
    ++written;
  });
  ioc.run();
  EXPECT_EQ(written, 2);
}

TEST_F(DiskTest, WritesOverBudgetWaitOnceAndResume) {
  auto a = add(7);
  std::vector<char> block(kBlockSize, 'q');
  auto observer = std::make_shared<CountingObserver>();
  const auto noop = [](const lt::storage_error&) {};
  // No budget: never exceeded.
  EXPECT_FALSE(disk->async_write(a, {lt::piece_index_t(0), 0, kBlockSize}, block.data(), observer, noop));

  set_memory_budget(64 * kMiB, 70000);  // room for one piece
  EXPECT_FALSE(disk->async_write(a, {lt::piece_index_t(0), kBlockSize, kBlockSize}, block.data(),
                                 observer, noop))
      << "a piece already begun may finish";
  EXPECT_TRUE(disk->async_write(a, {lt::piece_index_t(1), 0, kBlockSize}, block.data(), observer, noop));
  EXPECT_TRUE(disk->async_write(a, {lt::piece_index_t(2), 0, kBlockSize}, block.data(), observer, noop));
  EXPECT_TRUE(observers_waiting());
  ioc.run();
  EXPECT_EQ(observer->calls, 0);

  // Freeing memory resumes the observer, once.
  auto storage = find_storage(lt::sha1_hash("\x07\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0"));
  ASSERT_TRUE(storage);
  storage->clear_piece(1);
  storage->clear_piece(2);
  ioc.restart();
  ioc.run();
  EXPECT_EQ(observer->calls, 1);
  EXPECT_FALSE(observers_waiting());
}

TEST_F(DiskTest, ANewPiecePastTheEvictionMarkAsksForEvictionAtOnce) {
  auto a = add(9);
  std::atomic<int> asked{0};
  const auto id = add_pressure_listener([&] { ++asked; });
  std::vector<char> block(kBlockSize, 'q');
  const auto noop = [](const lt::storage_error&) {};
  const auto write = [&](int piece, int offset) {
    disk->async_write(a, {lt::piece_index_t(piece), offset, kBlockSize}, block.data(), nullptr, noop);
  };
  // Other tests' storages may still hold bytes: the mark sits just above them.
  set_memory_total(bytes_in_use() + 65536 + 1000);
  write(0, 0);
  write(0, kBlockSize);
  EXPECT_EQ(asked.load(), 0) << "within the mark";
  write(1, 0);
  EXPECT_EQ(asked.load(), 1) << "a new piece past the mark";
  write(1, kBlockSize);
  EXPECT_EQ(asked.load(), 1) << "only new pieces ask";
  set_memory_total(0);
  write(2, 0);
  EXPECT_EQ(asked.load(), 1) << "no mark, no pressure";
  remove_pressure_listener(id);
  set_memory_total(1);
  write(3, 0);
  EXPECT_EQ(asked.load(), 1) << "a removed listener is not called";
}

TEST_F(DiskTest, AbortQueuesEveryHashCompletionBeforeItReturns) {
  // The session destroys its io_context once the network thread runs dry
  // after abort; a hash thread still posting then corrupts the queue.
  auto a = add(11);
  std::vector<char> block(kBlockSize, 'h');
  const auto noop = [](const lt::storage_error&) {};
  for (int off = 0; off < 65536; off += kBlockSize)
    disk->async_write(a, {lt::piece_index_t(0), off, kBlockSize}, block.data(), nullptr, noop);
  ioc.run();
  ioc.restart();
  constexpr int kJobs = 3000;
  std::atomic<int> done{0};
  for (int i = 0; i < kJobs; ++i)
    disk->async_hash(a, lt::piece_index_t(0), {}, {},
                     [&](lt::piece_index_t, const lt::sha1_hash& h, const lt::storage_error& err) {
                       EXPECT_FALSE(err);
                       EXPECT_FALSE(h.is_all_zeros());
                       ++done;
                     });
  disk->abort(false);
  EXPECT_EQ(static_cast<int>(ioc.poll()), kJobs) << "completions still on the hash threads";
  EXPECT_EQ(done.load(), kJobs);

  // Jobs after the abort still complete, through the io_context.
  disk->async_hash(a, lt::piece_index_t(0), {}, {},
                   [&](lt::piece_index_t, const lt::sha1_hash&, const lt::storage_error&) { ++done; });
  EXPECT_EQ(done.load(), kJobs);
  ioc.restart();
  ioc.poll();
  EXPECT_EQ(done.load(), kJobs + 1);
}

// Hashing reads a piece but is no use of it: a recheck hashes every resident
// piece, and the pieces a reader used last must still be the last evicted.
TEST_F(DiskTest, HashingAPieceLeavesItsLastUse) {
  auto a = add(13);
  std::vector<char> block(kBlockSize, 'u');
  const auto noop = [](const lt::storage_error&) {};
  for (int piece = 0; piece < 2; ++piece)
    for (int off = 0; off < 65536; off += kBlockSize)
      disk->async_write(a, {lt::piece_index_t(piece), off, kBlockSize}, block.data(), nullptr, noop);
  ioc.run();
  lt::sha1_hash ih;
  ih[0] = 13;
  const auto storage = find_storage(ih);
  ASSERT_TRUE(storage);
  storage->mark_verified(0);
  storage->mark_verified(1);
  // Piece 0 was written first; it is hashed as a new piece is, then as a
  // recheck hashes (sequential access).
  int hashed = 0;
  for (const lt::disk_job_flags_t flags : {lt::disk_job_flags_t{}, lt::disk_interface::sequential_access}) {
    disk->async_hash(a, lt::piece_index_t(0), {}, flags,
                     [&](lt::piece_index_t, const lt::sha1_hash& h, const lt::storage_error& err) {
                       EXPECT_FALSE(err);
                       EXPECT_FALSE(h.is_all_zeros());
                       ++hashed;
                     });
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (hashed < 2 && std::chrono::steady_clock::now() < until) {
    ioc.restart();
    ioc.run_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(hashed, 2);
  EXPECT_EQ(storage->eviction_candidates(1), std::vector<int>{0}) << "the hashed piece looks freshly used";
  // A read is a use.
  storage->piece_for_read(0);
  EXPECT_EQ(storage->eviction_candidates(1), std::vector<int>{1});
}

}  // namespace
}  // namespace cv::engine
