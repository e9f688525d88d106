// Streams through MemDiskIO from a loopback seeder: whole files, pad files,
// reader deadlines, eviction under a budget, two readers, a bad seeder copy.
#include <gtest/gtest.h>

#include <fstream>

#include "links/torrent_file.hpp"
#include "loopback_swarm.hpp"
#include "registry/entry.hpp"
#include "storage/mem_globals.hpp"
#include "storage/unhave.hpp"
#include "stream/reader.hpp"

namespace cv::engine::test {
namespace {

constexpr std::int64_t MiB = 1048576;

Config reader_config() {
  Config c;
  c.deadline_mb = 4 * MiB;
  c.readahead_mb = 16 * MiB;
  c.head_keep_mb = 2 * MiB;
  c.tail_mb = 1 * MiB;
  return c;
}

EntryPtr entry_for(const lt::torrent_handle& h) {
  auto e = std::make_shared<Entry>();
  e->handle = h;
  e->metadata = h.torrent_file();
  return e;
}

// Reads [from, to) of the reader's file; true when every byte matched `check`.
bool read_range(Reader& r, std::int64_t from, std::int64_t to,
                const std::function<bool(std::int64_t, const char*, std::int64_t)>& check) {
  for (std::int64_t at = from; at < to;) {
    std::int64_t got = 0;
    const bool ok = r.read(at, to - at, [&](const char* data, std::int64_t n) {
      got = n;
      return check(at, data, n);
    }, nullptr);
    if (!ok || got <= 0) return false;
    at += got;
  }
  return true;
}

class SwarmTest : public ::testing::Test {
 protected:
  void SetUp() override { set_memory_budget(16 * MiB, 0); }
  void TearDown() override { set_memory_budget(64 * MiB, 0); }
};

struct LayoutCase {
  const char* name;
  bool hybrid;
};

class WholeFiles : public SwarmTest, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(WholeFiles, EveryFileReadsBackExactlyAndPadFilesAreZeros) {
  TorrentData data({{"a.bin", 3 * MiB + 123}, {"b.bin", 1}, {"c.bin", 2 * MiB + 77}}, 256 * 1024,
                   GetParam().hybrid);
  Seeder seeder(data, true);
  Downloader down;
  auto h = down.add(data);
  h.connect_peer(seeder.endpoint());
  ASSERT_TRUE(wait_until([&] { return down.storage_of(data) != nullptr; }));
  auto storage = down.storage_of(data);
  auto entry = entry_for(h);
  const auto& fs = data.info->files();

  for (std::size_t n = 0; n < data.data_files.size(); ++n) {
    auto r = Reader::open(entry, storage, data.data_files[n], false, reader_config(), 0);
    ASSERT_TRUE(r);
    EXPECT_TRUE(read_range(*r, 0, r->file_size(), [&](std::int64_t at, const char* p, std::int64_t k) {
      return matches_pattern(static_cast<int>(n), at, p, k);
    })) << "file " << n;
    // A read at the end of the file fails without waiting.
    EXPECT_FALSE(r->read(r->file_size(), 1, [](const char*, std::int64_t) { return true; }, nullptr));
  }

  int pads = 0;
  for (const lt::file_index_t f : fs.file_range()) {
    if (!fs.pad_file_at(f) || fs.file_size(f) == 0) continue;
    ++pads;
    auto r = Reader::open(entry, storage, static_cast<int>(f), false, reader_config(), 0);
    ASSERT_TRUE(r);
    EXPECT_TRUE(read_range(*r, 0, r->file_size(), [](std::int64_t, const char* p, std::int64_t k) {
      for (std::int64_t i = 0; i < k; ++i)
        if (p[i] != 0) return false;
      return true;
    }));
  }
  EXPECT_EQ(pads > 0, GetParam().hybrid);
  EXPECT_EQ(entry->active_readers.load(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Layouts, WholeFiles,
                         ::testing::Values(LayoutCase{"v1", false}, LayoutCase{"hybrid", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SwarmTest, ReaderRaisesItsWindowAndLowersWhatItSkips) {
  // No peer: nothing arrives, so priorities show exactly what the reader asked.
  TorrentData data({{"movie.bin", 64 * MiB}}, 1 * MiB, false);
  Downloader down;
  auto h = down.add(data);
  ASSERT_TRUE(wait_until([&] { return down.storage_of(data) != nullptr; }));
  auto storage = down.storage_of(data);
  auto entry = entry_for(h);
  Config cfg = reader_config();  // deadline 4 MiB: K = 4 pieces; window of 4 pieces at first
  auto r = Reader::open(entry, storage, 0, false, cfg, 20 * MiB);
  ASSERT_TRUE(r);
  EXPECT_EQ(entry->active_readers.load(), 1u);
  const auto cancelled = [] { return true; };
  const auto sink = [](const char*, std::int64_t) { return true; };
  EXPECT_FALSE(r->read(20 * MiB, 100, sink, cancelled));

  // The piece waited on first, then the rest of the deadlines, then the
  // readahead: every reader's current piece is picked before any window.
  const auto window_of = [](int at) {
    return [at](int q) {
      if (q == at) return lt::top_priority;
      if (q > at && q < at + 4) return lt::download_priority_t{6};
      if (q == at + 4) return lt::download_priority_t{5};
      return lt::dont_download;
    };
  };
  auto prio = h.get_piece_priorities();
  for (int q = 0; q < 64; ++q)
    EXPECT_EQ(prio[static_cast<std::size_t>(q)], window_of(20)(q)) << "piece " << q;
  // The window around the reader is protected: not reported as missing.
  const auto missing = storage->missing_pieces(0, 63);
  std::set<int> absent;
  for (const auto& m : missing) absent.insert(m.index);
  for (int q = 19; q <= 20 + 16 + 1; ++q) EXPECT_EQ(absent.count(q), 0u) << "piece " << q;
  EXPECT_EQ(absent.count(18), 1u);
  EXPECT_EQ(absent.count(0), 0u);  // head keep

  // A jump forward lowers what was raised and is no longer in any window.
  EXPECT_FALSE(r->read(50 * MiB, 100, sink, cancelled));
  prio = h.get_piece_priorities();
  for (int q = 20; q <= 24; ++q) EXPECT_EQ(prio[static_cast<std::size_t>(q)], lt::dont_download);
  EXPECT_EQ(prio[50], lt::top_priority);
  // A jump backwards keeps the old position wanted, but behind the new one.
  EXPECT_FALSE(r->read(30 * MiB, 100, sink, cancelled));
  prio = h.get_piece_priorities();
  EXPECT_EQ(prio[50], lt::download_priority_t{5});
  EXPECT_EQ(prio[30], lt::top_priority);

  // A closed reader's window stays wanted for a moment: a player closes and
  // reopens at a seek, and the swarm must stay interested meanwhile.
  r.reset();
  EXPECT_EQ(entry->active_readers.load(), 0u);
  prio = h.get_piece_priorities();
  EXPECT_EQ(prio[30], lt::top_priority);
  EXPECT_EQ(prio[50], lt::download_priority_t{5});
  // A new window lowers it before raising its own.
  auto next = Reader::open(entry, storage, 0, false, cfg, 10 * MiB);
  ASSERT_TRUE(next);
  EXPECT_FALSE(next->read(10 * MiB, 100, sink, cancelled));
  prio = h.get_piece_priorities();
  for (int q = 0; q < 64; ++q)
    EXPECT_EQ(prio[static_cast<std::size_t>(q)], window_of(10)(q)) << "piece " << q;
  // With no new reader, the grace period ends it.
  next.reset();
  EXPECT_EQ(h.get_piece_priorities()[10], lt::top_priority);
  EXPECT_TRUE(wait_until([&] {
    lower_closed_windows(h, *storage);
    prio = h.get_piece_priorities();
    return std::all_of(prio.begin(), prio.end(), [](auto p) { return p == lt::dont_download; });
  }));
}

TEST_F(SwarmTest, BudgetHoldsWhileStreamingAndEvictedRangesComeBack) {
  // A 64 MiB memory size for a 256 MiB file; writes are held back at the
  // process budget that size gives.
  constexpr std::int64_t kTotal = 64 * MiB;
  const std::int64_t budget = memory_budget_for_total(kTotal);
  set_memory_budget(16 * MiB, budget);
  TorrentData data({{"big.bin", 256 * MiB}}, 1 * MiB, false);
  Seeder seeder(data, true);
  Downloader down;
  Evictor evictor(kTotal, kTotal, down.stop);
  auto h = down.add(data);
  h.connect_peer(seeder.endpoint());
  ASSERT_TRUE(wait_until([&] { return down.storage_of(data) != nullptr; }));
  auto storage = down.storage_of(data);
  down.start_evictor(evictor, std::chrono::milliseconds(50));

  std::atomic<bool> sampling{true};
  std::atomic<std::int64_t> peak{0};
  std::thread sampler([&] {
    while (sampling) {
      const auto now = bytes_in_use();
      if (now > peak) peak = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });

  auto entry = entry_for(h);
  auto r = Reader::open(entry, storage, 0, false, reader_config(), 0);
  ASSERT_TRUE(r);
  const auto pattern = [](std::int64_t at, const char* p, std::int64_t k) {
    return matches_pattern(0, at, p, k);
  };
  const auto generation = storage->forget_generation();
  EXPECT_TRUE(read_range(*r, 0, 256 * MiB, pattern));
  EXPECT_GT(evictor.evicted_count(), 0u);
  EXPECT_LT(storage->bytes_held(), 256 * MiB);
  // Reading on forwards forgets nothing: a forget would drop the seeder.
  EXPECT_EQ(storage->forget_generation(), generation);

  // Back to evicted ranges: one libtorrent still counts as had (the reader
  // makes it forget), one already forgotten; both come back with the right bytes.
  const int late = 170;
  ASSERT_EQ(storage->piece_for_read(late), nullptr);
  EXPECT_TRUE(storage->any_unforgotten(late, late));
  EXPECT_TRUE(read_range(*r, late * MiB, (late + 3) * MiB + 5, pattern));
  ASSERT_EQ(storage->piece_for_read(40), nullptr);
  EXPECT_TRUE(read_range(*r, 40 * MiB, 43 * MiB + 5, pattern));
  sampling = false;
  sampler.join();
  EXPECT_LE(peak.load(), budget);
  EXPECT_FALSE(h.status().errc);
}

TEST_F(SwarmTest, TwoReadersStreamAtOnce) {
  TorrentData data({{"one.bin", 12 * MiB + 5}, {"two.bin", 12 * MiB + 9}}, 512 * 1024, false);
  Seeder seeder(data, true);
  Downloader down;
  auto h = down.add(data);
  h.connect_peer(seeder.endpoint());
  ASSERT_TRUE(wait_until([&] { return down.storage_of(data) != nullptr; }));
  auto storage = down.storage_of(data);
  auto entry = entry_for(h);
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int n = 0; n < 2; ++n) {
    threads.emplace_back([&, n] {
      auto r = Reader::open(entry, storage, data.data_files[static_cast<std::size_t>(n)], true,
                            reader_config(), 0);
      if (r && read_range(*r, 0, r->file_size(), [n](std::int64_t at, const char* p, std::int64_t k) {
            return matches_pattern(n, at, p, k);
          }))
        ++good;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 2);
}

TEST_F(SwarmTest, CorruptSeederCopyFailsTheHashWithoutPausing) {
  constexpr int kPiece = 256 * 1024;
  TorrentData data({{"bad.bin", 4 * MiB}}, kPiece, false);
  Seeder seeder(data, false);
  {
    // Spoil piece 5 on the seeder's disk after it checked its copy.
    std::fstream f(data.dir / "t" / "bad.bin", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(5 * kPiece + 1000);
    const char junk[64] = {1, 2, 3};
    f.write(junk, sizeof junk);
  }
  Downloader down;
  auto h = down.add(data, false);
  h.connect_peer(seeder.endpoint());
  ASSERT_TRUE(wait_until([&] { return down.hash_failures().count(5) != 0; }));
  ASSERT_TRUE(wait_until([&] { return h.status().num_pieces >= 15; }));
  const auto st = h.status();
  EXPECT_FALSE(st.errc);
  EXPECT_FALSE(st.flags & lt::torrent_flags::paused);
  EXPECT_FALSE(h.have_piece(lt::piece_index_t(5)));
  auto storage = down.storage_of(data);
  ASSERT_TRUE(storage);
  // The good pieces are readable, the bad one never became so.
  auto entry = entry_for(h);
  auto r = Reader::open(entry, storage, 0, false, reader_config(), 0);
  ASSERT_TRUE(r);
  EXPECT_TRUE(read_range(*r, 0, 5 * kPiece, [](std::int64_t at, const char* p, std::int64_t k) {
    return matches_pattern(0, at, p, k);
  }));
  const auto piece5 = storage->piece_for_read(5);
  EXPECT_TRUE(!piece5 || !piece5->verified);
}

// A hybrid torrent held once (its first 4 MiB read), dropped, and added
// again from the .torrent bytes kept for it, its first 8 MiB read. Its v2
// peers (incoming ones, those of a v2 announce or of PEX) are asked for the
// piece layers every few seconds while it fetches, unless the bytes carry
// them.
class HybridAddedAgain : public SwarmTest {
 protected:
  static constexpr int kPiece = 256 * 1024;
  static constexpr std::int64_t kSize = 32 * MiB;

  void SetUp() override {
    SwarmTest::SetUp();
    down.log_peer_messages();
    auto first = down.add_info(kept(""));
    {
      auto held = stored(first);
      ASSERT_TRUE(held);
      auto r = Reader::open(entry_for(first), held, 0, false, reader_config(), 0);
      ASSERT_TRUE(r && read_range(*r, 0, 4 * MiB, pattern));
    }
    layers = piece_layers_value(*data.info, first.piece_layers());
    ASSERT_FALSE(layers.empty());
    ASSERT_TRUE(down.remove(first));
  }

  // The info section and, when given, the piece layers.
  std::shared_ptr<const lt::torrent_info> kept(const std::string& piece_layers) {
    const auto section = data.info->info_section();
    auto loaded = load_torrent_bytes(export_torrent_bytes(
        std::string_view(section.data(), static_cast<std::size_t>(section.size())), {}, piece_layers));
    EXPECT_TRUE(loaded.ok()) << loaded.error;
    return loaded.ok() ? loaded.value : data.info;
  }

  void add_again(const std::string& piece_layers) {
    h = down.add_info(kept(piece_layers));
    storage = stored(h);
    ASSERT_TRUE(storage);
    entry = entry_for(h);
    auto r = Reader::open(entry, storage, 0, false, reader_config(), 0);
    ASSERT_TRUE(r && read_range(*r, 0, 8 * MiB, pattern));
  }

  StoragePtr stored(const lt::torrent_handle& t) {
    t.connect_peer(seeder.endpoint(), {}, lt::pex_encryption | lt::pex_lt_v2);
    wait_until([&] { return down.storage_of(data) != nullptr; });
    return down.storage_of(data);
  }

  // The head evicted once nobody reads.
  void evict_head() {
    std::vector<int> head;
    for (int i = 0; i < 16; ++i) head.push_back(i);
    std::vector<int> evicted;
    storage->evict(head, evicted);
    ASSERT_EQ(evicted.size(), head.size());
  }

  // The seeder named again as a v2 peer once a recheck dropped it.
  void reconnect() {
    ASSERT_TRUE(wait_until([&] { return h.status().num_peers > 0; }));
    h.connect_peer(seeder.endpoint(), {}, lt::pex_encryption | lt::pex_lt_v2);
  }

  void evict_and_forget_head() {
    evict_head();
    ASSERT_TRUE(forget_evicted(h, *storage));
    reconnect();
  }

  void read_head_again() {
    auto r = Reader::open(entry, storage, 0, false, reader_config(), 0);
    ASSERT_TRUE(r);
    EXPECT_TRUE(read_range(*r, 0, 4 * MiB, pattern));
    EXPECT_TRUE(r->torrent_error().empty()) << r->torrent_error();
  }

  // Reads on from 8 MiB at a slow seeder's pace (over libtorrent's 3 s
  // between two asks) until the piece layer has been answered again, a
  // read ends or the file does; whether it was answered.
  bool read_on_until_layer_answered(int answers) {
    seeder.limit_upload(4 * 1024 * 1024);
    auto r = Reader::open(entry, storage, 0, false, reader_config(), 8 * MiB);
    for (std::int64_t at = 8 * MiB; r && at < kSize && down.hashes_received() == answers; at += kPiece)
      if (!read_range(*r, at, at + kPiece, pattern)) break;
    seeder.limit_upload(0);
    return down.hashes_received() > answers;
  }

  static bool pattern(std::int64_t at, const char* p, std::int64_t k) {
    return matches_pattern(0, at, p, k);
  }

  TorrentData data{{{"movie.bin", kSize}}, kPiece, true};
  Seeder seeder{data, true};
  Downloader down{true};
  std::string layers;
  lt::torrent_handle h;
  StoragePtr storage;
  EntryPtr entry;
};

TEST_F(HybridAddedAgain, WithItsPieceLayersItsForgottenPiecesComeBackWithoutError) {
  add_again(layers);
  evict_and_forget_head();
  EXPECT_FALSE(read_on_until_layer_answered(down.hashes_received()));
  EXPECT_FALSE(h.status().errc) << h.status().errc.message();
  read_head_again();
  EXPECT_FALSE(h.status().errc) << h.status().errc.message();
}

TEST_F(HybridAddedAgain, FromItsInfoSectionItsEvictedPiecesComeBackWithoutError) {
  // Added as a magnet adds it: libtorrent learns the layers from the seeder
  // and asks for them again while it fetches. The head evicted, the engine's
  // forget, then answers while reading on: no answer may find a forgotten
  // piece.
  add_again("");
  evict_head();
  forget_evicted(h, *storage);
  if (h.status().num_peers == 0) reconnect();
  EXPECT_TRUE(read_on_until_layer_answered(down.hashes_received()));
  EXPECT_FALSE(h.status().errc) << h.status().errc.message();
  read_head_again();
  EXPECT_FALSE(h.status().errc) << h.status().errc.message();

  // Dropped and added again from the bytes a drop keeps: evicted, forgotten
  // and read again.
  const std::string learnt = piece_layers_value(*data.info, h.piece_layers());
  ASSERT_FALSE(learnt.empty());
  ASSERT_TRUE(down.remove(h));
  add_again(learnt);
  evict_and_forget_head();
  read_head_again();
  EXPECT_FALSE(h.status().errc) << h.status().errc.message();
}

TEST_F(HybridAddedAgain, FromItsInfoSectionAndReadWholeItForgetsItsEvictedPieces) {
  // Every piece verified once with the layer known: libtorrent holds the
  // file's block hashes as settled and answers no longer verify them, so the
  // forget may make it fetch the head itself.
  add_again("");
  {
    auto r = Reader::open(entry, storage, 0, false, reader_config(), 8 * MiB);
    ASSERT_TRUE(r && read_range(*r, 8 * MiB, kSize, pattern));
  }
  evict_head();
  ASSERT_TRUE(forget_evicted(h, *storage));
  reconnect();
  read_head_again();
  EXPECT_FALSE(h.status().errc) << h.status().errc.message();
}

TEST_F(HybridAddedAgain, ATorrentStoppedByAnErrorEndsItsReadsAtOnce) {
  // Without its piece layers, a head that libtorrent itself forgets (a bare
  // recheck) verifies against the next answer while not had: libtorrent
  // stops the torrent.
  add_again("");
  const int answers = down.hashes_received();
  evict_head();
  h.force_recheck();
  reconnect();
  read_on_until_layer_answered(answers);
  ASSERT_TRUE(wait_until([&] { return bool(h.status().errc); }));

  auto r = Reader::open(entry, storage, 0, false, reader_config(), 0);
  ASSERT_TRUE(r);
  const auto began = std::chrono::steady_clock::now();
  EXPECT_FALSE(read_range(*r, 0, kPiece, pattern));
  // At once, not after the 120 s read limit.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30));
  EXPECT_EQ(r->torrent_error(), h.status().errc.message());
}


// A v1+v2 torrent of small pieces added by a magnet that names its v1 hash,
// from a seed that takes TCP only and, as libtorrent seeds do, closes the
// connection of a peer that has every piece. The connection made before the
// metadata came is a v1 one on both ends (the handshake could not offer v2),
// and libtorrent asks only v2 connections for piece layers.
class HybridByMagnet : public SwarmTest {
 protected:
  static constexpr int kPiece = 64 * 1024;
  static constexpr std::int64_t kSize = 8 * MiB;
  static constexpr int kPieces = static_cast<int>(kSize / kPiece);

  void SetUp() override {
    SwarmTest::SetUp();
    seeder.close_redundant_connections();
    down.dial_utp_first();
    down.log_peer_messages();
    h = down.add_magnet(data);
    h.connect_peer(seeder.endpoint());
    ASSERT_TRUE(wait_until([&] { return down.storage_of(data) != nullptr; }));
    storage = down.storage_of(data);
    entry = entry_for(h);
    ASSERT_TRUE(wait_until([&] { return (entry->metadata = h.torrent_file()) != nullptr; }));
  }

  bool read(std::int64_t from, std::int64_t to) {
    auto r = Reader::open(entry, storage, 0, false, reader_config(), from);
    return r && read_range(*r, from, to, pattern) && r->torrent_error().empty();
  }

  void evict_tail() {
    std::vector<int> tail;
    for (int i = kPieces - 16; i < kPieces; ++i) tail.push_back(i);
    std::vector<int> evicted;
    storage->evict(tail, evicted);
    ASSERT_EQ(evicted.size(), tail.size());
  }

  int known_layer_hashes() {
    int known = 0;
    for (const auto& layer : h.piece_layers())
      for (const auto& hash : layer) known += hash.is_all_zeros() ? 0 : 1;
    return known;
  }

  static bool pattern(std::int64_t at, const char* p, std::int64_t k) {
    return matches_pattern(0, at, p, k);
  }

  TorrentData data{{{"clip.bin", kSize}}, kPiece, true};
  Seeder seeder{data, true};
  Downloader down{true};
  lt::torrent_handle h;
  StoragePtr storage;
  EntryPtr entry;
};

TEST_F(HybridByMagnet, ItsLayerIsLearntOnlyFromTheWholeFileAndThenItsEvictedTailComesBack) {
  // Half the file read: no layer asked or learnt, so the evicted tail may not
  // be forgotten.
  ASSERT_TRUE(read(kSize / 2, kSize));
  evict_tail();
  EXPECT_EQ(down.hashes_received(), 0);
  EXPECT_EQ(known_layer_hashes(), 0);
  EXPECT_FALSE(forget_evicted(h, *storage));
  // The rest read: every block hashed, the file's root verifies the whole
  // tree, the layer is known without an answer from any peer.
  ASSERT_TRUE(read(0, kSize / 2));
  EXPECT_EQ(known_layer_hashes(), kPieces);
  // Every piece counted as had: the seed closes the connection as redundant.
  ASSERT_TRUE(wait_until([&] { return h.status().num_peers == 0; }));
  // A reader coming back to the tail: the refetch has no peer, the forget
  // may go now and the tail is fetched again.
  EXPECT_TRUE(read((kPieces - 8) * std::int64_t{kPiece}, kSize));
  EXPECT_FALSE(h.status().errc) << h.status().errc.message();
}

TEST_F(HybridByMagnet, ReadersComingBackAfterTheSeedLeftReachItOverTcp) {
  ASSERT_TRUE(read(0, kSize));
  std::vector<int> evicted;
  std::vector<int> all;
  for (int i = 0; i < kPieces; ++i) all.push_back(i);
  // Every piece still counted as had: the seed closed the connection.
  ASSERT_TRUE(wait_until([&] { return h.status().num_peers == 0; }));
  storage->evict(all, evicted);
  ASSERT_EQ(evicted.size(), all.size());
  // Players coming back one after another, each to its own place: each
  // waits, finds no peer and redials every few seconds, so some redial comes
  // within any second. The seed takes TCP only and this side dials uTP
  // first; libtorrent dials TCP a second after the uTP dial failed, unless a
  // redial replaced the peer's entry meanwhile.
  constexpr int kReaders = 8;
  std::atomic<int> good{0};
  std::vector<std::thread> readers;
  const auto began = std::chrono::steady_clock::now();
  const auto until = began + std::chrono::seconds(60);
  for (int n = 0; n < kReaders; ++n) {
    readers.emplace_back([&, n] {
      std::this_thread::sleep_until(began + n * std::chrono::milliseconds(625));
      const std::int64_t from = n * (kSize / kReaders);
      auto r = Reader::open(entry, storage, 0, false, reader_config(), from);
      if (!r) return;
      for (std::int64_t at = from; at < from + 4 * kPiece;) {
        std::int64_t got = 0;
        const bool ok = r->read(at, from + 4 * kPiece - at, [&](const char* p, std::int64_t k) {
          got = k;
          return pattern(at, p, k);
        }, [&] { return std::chrono::steady_clock::now() > until; });
        if (!ok || got <= 0) return;
        at += got;
      }
      ++good;
    });
  }
  for (auto& t : readers) t.join();
  EXPECT_EQ(good.load(), kReaders);
  EXPECT_FALSE(h.status().errc) << h.status().errc.message();
}

}  // namespace
}  // namespace cv::engine::test
