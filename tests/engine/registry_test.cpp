/*
 * Drives the torrent registry against a real libtorrent session and a record store in a temporary
 * directory: adding, listing, restoring, dropping and waiting for metadata. A pump thread feeds
 * session alerts to the registry while the test calls it directly. The registry takes its time
 * from an atomic the tests advance, so idle limits are reached without sleeping. A hook collects
 * the phases each entry goes through, and tests compare that sequence with what they did.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include <libtorrent/session.hpp>

#include "links/hex.hpp"
#include "links/torrent_file.hpp"
#include "support/seed_session.hpp"
#include "registry/registry.hpp"
#include "sample_torrents.hpp"

namespace cv::engine {
namespace {

namespace fs = std::filesystem;

// No peer here has a torrent with this hash, so an entry made from it stays without metadata.
const std::string kMagnetHash = "0123456789abcdef0123456789abcdef01234567";

// Discovery is off and the system picks the port, so a test hears of peers only through the links
// and torrents it adds.
lt::session_params loopback_session() {
  lt::settings_pack pack;
  pack.set_bool(lt::settings_pack::enable_dht, false);
  pack.set_bool(lt::settings_pack::enable_lsd, false);
  pack.set_bool(lt::settings_pack::enable_upnp, false);
  pack.set_bool(lt::settings_pack::enable_natpmp, false);
  pack.set_str(lt::settings_pack::listen_interfaces, "127.0.0.1:0");
  return lt::session_params(pack);
}

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("cv-registry-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "torrents");
    // Session and store come first because the registry is built on both; the pump thread starts
    // last because it uses session and registry at once.
    session_ = std::make_unique<lt::session>(loopback_session());
    store_ = std::make_unique<RecordStore>(dir_.string());
    make_registry(30);
    // Delivers alerts as the engine's alert thread does.
    pump_ = std::thread([this] {
      while (!stop_pump_) {
        // The short wait lets the thread see stop_pump_ soon after TearDown sets it.
        session_->wait_for_alert(std::chrono::milliseconds(20));
        std::vector<lt::alert*> alerts;
        session_->pop_alerts(&alerts);
        for (auto* a : alerts) registry_->on_alert(a);
      }
    });
  }
  void TearDown() override {
    stop_pump_ = true;
    // The pump uses both registry and session, so it must end before either is destroyed. The
    // registry goes before the session it works on, and the directory goes last.
    pump_.join();
    registry_.reset();
    session_.reset();
    fs::remove_all(dir_);
  }
  void make_registry(int idle_min) {
    auto config = std::make_shared<Config>();
    config->data = dir_.string();
    config->idle_min = idle_min;
    // The clock reads now_ on each call, so a test that adds to now_ moves the registry's time at
    // once.
    registry_ = std::make_unique<Registry>(*session_, *store_, config, [this] { return now_.load(); },
                                           std::make_shared<std::atomic<bool>>(false));
    registry_->add_phase_hook([this](const EntryPtr& e, Phase p) {
      // Locked because a test may read the list while the pump thread is delivering alerts to the
      // registry.
      std::lock_guard lock(phases_mutex_);
      phases_.emplace_back(e->hash, static_cast<int>(p));
    });
  }
  // Phases in the order they came. In these tests 0 follows an add, 1 the arrival of metadata and
  // 2 a removal.
  std::vector<int> phases_of(const std::string& hash) {
    std::lock_guard lock(phases_mutex_);
    std::vector<int> out;
    for (const auto& [h, p] : phases_)
      if (h == hash) out.push_back(p);
    return out;
  }

  fs::path dir_;
  std::atomic<std::int64_t> now_{1700000000};
  std::unique_ptr<lt::session> session_;
  std::unique_ptr<RecordStore> store_;
  std::unique_ptr<Registry> registry_;
  std::mutex phases_mutex_;
  std::vector<std::pair<std::string, int>> phases_;
  std::atomic<bool> stop_pump_{false};
  std::thread pump_;
};

TEST_F(RegistryTest, AddByMagnetKeepsARecordAndAnswersTheHeldEntryAgain) {
  auto first = registry_->add_link("magnet:?xt=urn:btih:" + kMagnetHash + "&dn=Show&tr=udp%3A%2F%2F127.0.0.1%3A1", "");
  ASSERT_TRUE(first.ok()) << first.error;
  const EntryPtr e = first.value;
  EXPECT_EQ(e->hash, kMagnetHash);
  EXPECT_EQ(e->title, "Show");
  EXPECT_FALSE(e->metadata);
  EXPECT_EQ(e->added, now_.load());
  EXPECT_EQ(e->trackers, std::vector<std::string>{"udp://127.0.0.1:1"});
  const auto record = store_->load(kMagnetHash);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->magnet, "magnet:?xt=urn:btih:" + kMagnetHash + "&dn=Show&tr=udp%3A%2F%2F127.0.0.1%3A1");
  EXPECT_EQ(record->added, now_.load());

  now_ += 10;
  // Half of the known hash plus twenty other digits in upper case: a bare hash is a valid link,
  // and upper case is accepted.
  auto again = registry_->add_link(kMagnetHash.substr(0, 20) + "ABCDEF0123456789ABCD" , "x");
  ASSERT_TRUE(again.ok()) << again.error;
  EXPECT_NE(again.value, e);  // another hash: a second entry
  // Space and newline around the hash are ignored, and the held entry is answered instead of a
  // second one.
  auto same = registry_->add_link(" " + kMagnetHash + "\n", "");
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(same.value, e);
  // Adding again renews the time, here from 1700000000 to 1700000010, and reports phase 0 once
  // more.
  EXPECT_EQ(e->added, now_.load());
  EXPECT_EQ(phases_of(kMagnetHash), (std::vector<int>{0, 0}));
  // The last digit of the hash is 7, so this spells the same hash again and must find the same
  // entry.
  EXPECT_EQ(registry_->find(kMagnetHash.substr(0, 39) + "7"), e);
  EXPECT_EQ(registry_->list().size(), 2u);

  registry_->remove(kMagnetHash);
  EXPECT_FALSE(registry_->find(kMagnetHash));
  // The test still holds the entry after the registry has let it go; the flag is how such a holder
  // learns of the removal.
  EXPECT_TRUE(e->dropped);
  // An explicit removal deletes the record, whereas an idle drop keeps it with a dropped time.
  EXPECT_FALSE(store_->load(kMagnetHash));
  EXPECT_EQ(phases_of(kMagnetHash), (std::vector<int>{0, 0, 2}));
}

TEST_F(RegistryTest, AddByTorrentBytesStartsWithMetadata) {
  const std::string bytes = testing::make_v1_torrent({{"show/ep10.mkv", 30000}, {"show/ep2.mkv", 20000}},
                                                     {"udp://127.0.0.1:2"});
  auto added = registry_->add_torrent_bytes(bytes, "");
  ASSERT_TRUE(added.ok()) << added.error;
  const EntryPtr e = added.value;
  ASSERT_TRUE(e->metadata);
  EXPECT_EQ(e->title, "show");
  ASSERT_EQ(e->files.size(), 2u);
  // The torrent lists ep10 first, yet files[0] is ep2: names are ordered by their numbers, not
  // character by character. The entry's files are libtorrent file indices.
  EXPECT_EQ(e->metadata->files().file_path(e->files[0]), "show/ep2.mkv");
  // The metadata is in the torrent bytes, so phase 1 follows at once without any peer.
  EXPECT_EQ(phases_of(e->hash), (std::vector<int>{0, 1}));
  const auto record = store_->load(e->hash);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->torrent, bytes);
  EXPECT_EQ(record->title, "show");

  EXPECT_EQ(registry_->add_torrent_bytes("", "").error, "not a torrent file: empty");
  EXPECT_EQ(registry_->add_for_stream("xyz").code, 400);
  // A later add by link finds the stored .torrent and starts with metadata.
  registry_->remove(e->hash);
  // The removal erased the record, so the copy loaded earlier is put back for the add by hash to
  // find.
  ASSERT_TRUE(save_record(*store_, *record).error.empty());
  ASSERT_TRUE(registry_->add_link(e->hash, "").ok());
  const EntryPtr back = registry_->find(e->hash);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->metadata);
}

TEST_F(RegistryTest, ListIsNewestFirst) {
  ASSERT_TRUE(registry_->add_link(std::string(40, 'a'), "A").ok());
  now_ += 5;
  ASSERT_TRUE(registry_->add_link(std::string(40, 'b'), "B").ok());
  ASSERT_TRUE(registry_->add_link(std::string(40, 'c'), "C").ok());
  const auto list = registry_->list();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]->title, "C");  // same time: greater title first
  EXPECT_EQ(list[1]->title, "B");
  EXPECT_EQ(list[2]->title, "A");
  // Three adds with distinct hashes, each counted once.
  EXPECT_EQ(registry_->sums().torrents, 3);
}

TEST_F(RegistryTest, RestoreFromRecords) {
  const std::string bytes = testing::make_v1_torrent({{"r.bin", 20000}});
  const auto info = testing::info_of(bytes);
  // The record must carry the hash of the torrent inside it, so the name is made from the 20 raw
  // bytes of the v1 hash.
  const std::string hash = hash_to_hex(std::string_view(info->info_hashes().v1.data(), 20));
  EngineRecord good;
  good.hash = hash;
  good.title = "Restored";
  good.added = 1600000000;
  good.torrent = bytes;
  ASSERT_TRUE(save_record(*store_, good).error.empty());
  EngineRecord wrong = good;  // .torrent of another hash
  wrong.hash = std::string(40, 'e');
  ASSERT_TRUE(save_record(*store_, wrong).error.empty());
  EngineRecord magnet;
  magnet.hash = kMagnetHash;
  magnet.magnet = "magnet:?xt=urn:btih:" + kMagnetHash;
  ASSERT_TRUE(save_record(*store_, magnet).error.empty());
  EngineRecord gone = magnet;
  gone.hash = std::string(40, 'd');
  gone.magnet = "magnet:?xt=urn:btih:" + gone.hash;
  // Dropped ten seconds ago: recent enough to stay on disk, but not to be restored.
  gone.dropped = now_ - 10;
  ASSERT_TRUE(save_record(*store_, gone).error.empty());

  // Of four records two come back, the one with torrent bytes and the plain magnet. The mismatched
  // and the dropped one are passed over.
  EXPECT_EQ(registry_->restore(), 2u);
  const EntryPtr e = registry_->find(hash);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->title, "Restored");
  // The time comes from the record, not from the clock, so a restore does not make old torrents
  // look new.
  EXPECT_EQ(e->added, 1600000000);
  EXPECT_TRUE(e->metadata);
  EXPECT_TRUE(registry_->find(kMagnetHash));
  EXPECT_FALSE(registry_->find(std::string(40, 'e')));
  EXPECT_FALSE(registry_->find(std::string(40, 'd')));
}

TEST_F(RegistryTest, IdleAndMemoryDrops) {
  // With a limit of 0 a torrent with metadata can go as soon as it has no reader; one without
  // metadata gets 90 s first.
  registry_->set_idle_min(0);
  const std::string bytes = testing::make_v1_torrent({{"i.bin", 20000}});
  auto with_meta = registry_->add_torrent_bytes(bytes, "");
  ASSERT_TRUE(with_meta.ok());
  auto no_meta = registry_->add_link(kMagnetHash, "");
  ASSERT_TRUE(no_meta.ok());
  with_meta.value->active_readers = 1;
  EXPECT_EQ(registry_->drop_idle(), 0u);  // a reader keeps it; no metadata for under 90 s
  with_meta.value->active_readers = 0;
  EXPECT_EQ(registry_->drop_idle(), 1u);
  EXPECT_TRUE(with_meta.value->dropped);
  const auto marked = store_->load(with_meta.value->hash);
  ASSERT_TRUE(marked);
  // The record survives an idle drop and carries its time, which the later sweep measures from.
  EXPECT_EQ(marked->dropped, now_.load());

  // Waiting for metadata ends when the entry is dropped.
  now_ += 90;
  // Starts as true, so the false checked below can only come from wait_metadata().
  std::atomic<bool> waited{true};
  // The drop may come before or after the wait begins; either way the wait must answer false.
  std::thread waiter([&] { waited = registry_->wait_metadata(no_meta.value, 20000, nullptr); });
  EXPECT_EQ(registry_->drop_idle(), 1u);
  waiter.join();
  EXPECT_FALSE(waited);

  ASSERT_TRUE(registry_->add_link(std::string(40, 'a'), "").ok());
  now_ += 1;
  auto b = registry_->add_link(std::string(40, 'b'), "");
  ASSERT_TRUE(b.ok());
  auto c = registry_->add_link(std::string(40, 'c'), "");
  ASSERT_TRUE(c.ok());
  c.value->active_readers = 1;
  EXPECT_EQ(registry_->drop_for_memory(0), 0u);
  // Asked for five, it can give up only the two without a reader, so the count is what was
  // dropped, not what was wanted.
  EXPECT_EQ(registry_->drop_for_memory(5), 2u);  // never the one with a reader
  EXPECT_TRUE(registry_->find(std::string(40, 'c')));
  EXPECT_FALSE(registry_->find(std::string(40, 'a')));
  c.value->active_readers = 0;
}

TEST_F(RegistryTest, ThePeersAMagnetNamesAreKeptForTheAddAfterADrop) {
  registry_->set_idle_min(0);
  const std::string bytes = testing::make_v1_torrent({{"p.bin", 20000}});
  const auto loaded = load_torrent_bytes(bytes);
  ASSERT_TRUE(loaded.ok());
  const std::string with_meta = v1_hex(loaded.value->info_hashes());
  // Nothing has to listen on this port: the test looks only at whether the peer is known, not
  // whether it answers.
  const std::string peer = "127.0.0.1:" + std::to_string(cv::test_support::free_loopback_port());
  // Each case drops a torrent whose magnet named a peer, then adds it back by a route that does
  // not name the peer.
  const struct {
    const char* name;
    std::string hash;
    bool held_first;  // the magnet comes while the torrent is held already
    std::function<Outcome<EntryPtr>()> add_again;
  } cases[] = {
      {"bare hash", kMagnetHash, false, [&] { return registry_->add_link(kMagnetHash, ""); }},
      {"stream of a bare hash", kMagnetHash, false, [&] { return registry_->add_for_stream(kMagnetHash); }},
      {".torrent bytes", with_meta, false, [&] { return registry_->add_torrent_bytes(bytes, ""); }},
      {"magnet while held from its .torrent", with_meta, true, [&] { return registry_->add_for_stream(with_meta); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.held_first) ASSERT_TRUE(registry_->add_torrent_bytes(bytes, "").ok());
    ASSERT_TRUE(registry_->add_link("magnet:?xt=urn:btih:" + c.hash + "&x.pe=" + peer, "").ok());
    now_ += 90;  // long enough for the one without metadata
    // Exactly one, because each case removes its own entry at the end.
    ASSERT_EQ(registry_->drop_idle(), 1u);
    auto again = c.add_again();
    ASSERT_TRUE(again.ok()) << again.error;
    // Polled, since the session takes up the peer on its own thread.
    EXPECT_TRUE(cv::test_support::wait_until([&] { return again.value->handle.status().list_peers > 0; }));
    const auto record = store_->load(c.hash);
    ASSERT_TRUE(record);
    // Read after the second add, which must not have overwritten the stored magnet with one
    // lacking the peer.
    EXPECT_NE(record->magnet.find("x.pe=" + peer), std::string::npos)
        << record->magnet;
    // Erases entry and record. Cases share hashes, so a record left behind would supply the peer
    // to the next case and hide a failure.
    registry_->remove(c.hash);
  }
}

TEST_F(RegistryTest, WaitMetadataTimesOutAndCancels) {
  auto e = registry_->add_link(kMagnetHash, "");
  ASSERT_TRUE(e.ok());
  // A zero limit, a cancel callback that says true and a null entry each give false without
  // metadata; the second must not sit out its 60 s.
  EXPECT_FALSE(registry_->wait_metadata(e.value, 0, nullptr));
  EXPECT_FALSE(registry_->wait_metadata(e.value, 60000, [] { return true; }));
  EXPECT_FALSE(registry_->wait_metadata(nullptr, 1000, nullptr));
}

}  // namespace
}  // namespace cv::engine
