/*
 * Checks how torrent records are written, read back, swept by age and turned into libtorrent add
 * parameters, along with the atomic file write and the saved DHT state. Each test works on a store
 * in its own temporary directory. Some go through the save functions, while others plant raw files
 * to reach states a normal save would not produce. The tests fix the exact JSON text as well as
 * the values, so a change of key order or escaping shows up here.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>

#include "links/hex.hpp"
#include "records/record_store.hpp"
#include "sample_torrents.hpp"
#include "util/files.hpp"

namespace cv::engine {
namespace {

namespace fs = std::filesystem;

// Forty lower-case hex digits, the form record_path() accepts.
const std::string kA = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kB = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

class Records : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep parallel runs apart; the removal below clears what an earlier
    // process with the same id may have left.
    dir_ = fs::temp_directory_path() /
           ("cv-records-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    // Only the base directory is made: the first save in a test has to create the torrents folder
    // itself.
    fs::create_directories(dir_);
    store_ = std::make_unique<RecordStore>(dir_.string());
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Goes around save_record() to plant text it would not write. The temporary stream is closed at
  // the end of the statement, so the file is complete on return.
  void write_raw(const std::string& name, const std::string& text) {
    fs::create_directories(dir_ / "torrents");
    std::ofstream(dir_ / "torrents" / name, std::ios::binary) << text;
  }
  bool exists(const std::string& name) { return fs::exists(dir_ / "torrents" / name); }
  std::string read_raw(const std::string& name) {
    std::string out;
    EXPECT_EQ(read_whole_file((dir_ / "torrents" / name).string(), out), FileRead::ok);
    return out;
  }

  fs::path dir_;
  std::unique_ptr<RecordStore> store_;
};

TEST_F(Records, SaveThenLoad) {
  EngineRecord r;
  r.hash = kA;
  // Holds characters the writer escapes (&, <, > and U+2028) and one, U+00E9, that it leaves as
  // plain UTF-8.
  r.title = "Tom & Jerry <1> \xE2\x80\xA8 \xC3\xA9";
  r.added = 1700000000;
  r.magnet = "magnet:?xt=urn:btih:" + kA + "&dn=x";
  r.torrent = testing::make_v1_torrent({{"x.bin", 1000}});
  ASSERT_EQ(save_record(*store_, r).error, "");
  const std::string raw = read_raw(kA + ".json");
  // rfind with position 0 is a prefix test: it fixes key order and escaping up to the magnet key
  // and leaves the rest to the reload below.
  EXPECT_EQ(raw.rfind("{\"hash\":\"" + kA + "\",\"title\":\"Tom \\u0026 Jerry \\u003c1\\u003e \\u2028 \xC3\xA9\",\"added\":1700000000,\"magnet\":", 0), 0u) << raw;
  EXPECT_EQ(raw.find("dropped"), std::string::npos);
  EXPECT_FALSE(exists(kA + ".json.tmp"));
  const auto back = store_->load(kA);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->title, r.title);
  EXPECT_EQ(back->added, r.added);
  EXPECT_EQ(back->magnet, r.magnet);
  EXPECT_EQ(back->torrent, r.torrent);
  EXPECT_EQ(back->dropped, 0);

  // Empty magnet and torrent are left out; a dropped time is written.
  EngineRecord bare;
  bare.hash = kB;
  bare.dropped = 5;
  ASSERT_EQ(save_record(*store_, bare).error, "");
  // Compared whole: an empty title and a zero added time are still written, unlike an empty magnet
  // or torrent.
  EXPECT_EQ(read_raw(kB + ".json"), "{\"hash\":\"" + kB + "\",\"title\":\"\",\"added\":0,\"dropped\":5}");

  store_->erase(kB);
  EXPECT_FALSE(exists(kB + ".json"));
  store_->erase(kB);  // missing: ignored
}

TEST_F(Records, InvalidUtf8TitleIsReplaced) {
  EngineRecord r;
  r.hash = kA;
  // 0xFF never occurs in valid UTF-8; that one byte comes back as U+FFFD, three bytes long.
  r.title = "x\xff";
  ASSERT_EQ(save_record(*store_, r).error, "");
  EXPECT_EQ(store_->load(kA)->title, "x\xEF\xBF\xBD");
}

TEST_F(Records, PathsOnlyFromCheckedHashes) {
  // A path that climbs out, upper-case digits, one digit too few, and nothing at all. All must be
  // refused before a path is built from them.
  for (const std::string& bad : std::vector<std::string>{"../../etc/passwd", std::string(40, 'A'), std::string(39, 'a'), ""}) {
    EngineRecord r;
    r.hash = bad;
    EXPECT_NE(save_record(*store_, r).error, "") << bad;
    EXPECT_FALSE(store_->record_path(bad)) << bad;
    EXPECT_FALSE(store_->load(bad));
  }
  // Passes when the folder is absent or empty, so a refused save may create the folder but no file
  // in it.
  EXPECT_FALSE(fs::exists(dir_ / "torrents") && !fs::is_empty(dir_ / "torrents"));
}

TEST_F(Records, ReadingRules) {
  struct Case {
    std::string text;
    RecordRead expect;
  };
  const std::string h = "\"hash\":\"" + kA + "\"";
  // Keys match in any letter case, null counts as absent and unknown keys are skipped. A fraction,
  // a number above the signed 64-bit range, a wrong type, malformed torrent text, another hash
  // than the one asked for, a trailing comma or text after the object each make the whole record
  // invalid.
  const Case cases[] = {
      {"{" + h + "}", RecordRead::ok},
      {"{\"HASH\":\"" + kA + "\",\"Title\":\"t\"}", RecordRead::ok},
      {"{" + h + ",\"added\":null,\"title\":null,\"extra\":[1]}", RecordRead::ok},
      {"{" + h + ",\"added\":1.5}", RecordRead::invalid},
      {"{" + h + ",\"added\":18446744073709551615}", RecordRead::invalid},
      {"{" + h + ",\"dropped\":\"1\"}", RecordRead::invalid},
      {"{" + h + ",\"title\":5}", RecordRead::invalid},
      {"{" + h + ",\"torrent\":\"Zm9v Yg==\"}", RecordRead::invalid},
      {"{" + h + ",\"torrent\":\"A\"}", RecordRead::invalid},
      {"{\"hash\":\"" + kB + "\"}", RecordRead::invalid},
      {"null", RecordRead::invalid},
      {"[]", RecordRead::invalid},
      {"{" + h + ",}", RecordRead::invalid},
      {"{" + h + "} // x", RecordRead::invalid},
  };
  for (const auto& tc : cases) {
    EngineRecord out;
    EXPECT_EQ(parse_record_json(tc.text, kA, out), tc.expect) << tc.text;
  }
  EngineRecord out;
  ASSERT_EQ(parse_record_json("{" + h + ",\"added\":null}", kA, out), RecordRead::ok);
  EXPECT_EQ(out.added, 0);
}

TEST_F(Records, LoadOutcomes) {
  EngineRecord out;
  EXPECT_EQ(store_->read(kA, out), RecordRead::missing);
  // A directory in the record's place exists but cannot be read as a file, which must be told
  // apart from a missing record.
  fs::create_directories(dir_ / "torrents" / (kA + ".json"));
  EXPECT_EQ(store_->read(kA, out), RecordRead::unreadable);
  write_raw(kB + ".json", "{");
  EXPECT_EQ(store_->read(kB, out), RecordRead::invalid);
}

TEST_F(Records, Sweep) {
  const std::int64_t now = 2000000000;
  // A failed ASSERT in here leaves only the lambda; the test itself goes on.
  auto save = [&](const std::string& hash, std::int64_t dropped) {
    EngineRecord r;
    r.hash = hash;
    r.title = hash.substr(0, 3);
    r.dropped = dropped;
    ASSERT_EQ(save_record(*store_, r).error, "");
  };
  const std::string live = kA, kept = std::string(40, 'c'), old = std::string(40, 'd');
  save(live, 0);
  save(kept, now - kDroppedKeepSecs);       // exactly 7 days: kept
  save(old, now - kDroppedKeepSecs - 1);    // a second more: deleted
  write_raw(kB + ".json", "{\"hash\":\"" + kA + "\"}");  // names another hash
  write_raw(std::string(40, 'e') + ".json.tmp", "{");
  write_raw("notes.txt", "keep me");
  write_raw("foo.json", "{\"hash\":\"foo\"}");
  fs::create_directories(dir_ / "torrents" / (std::string(40, 'f') + ".json"));  // unreadable

  // The four deletions are the expired record, the one naming another hash, the leftover .tmp and
  // foo.json. The record dropped exactly at the limit stays on disk but is not live, and the
  // unreadable entry and the foreign text file are left alone.
  const auto result = sweep_records(*store_, now);
  ASSERT_EQ(result.live.size(), 1u);
  EXPECT_EQ(result.live[0].hash, live);
  EXPECT_EQ(result.deleted, 4u);
  EXPECT_TRUE(exists(live + ".json"));
  EXPECT_TRUE(exists(kept + ".json"));
  EXPECT_FALSE(exists(old + ".json"));
  EXPECT_FALSE(exists(kB + ".json"));
  EXPECT_FALSE(exists(std::string(40, 'e') + ".json.tmp"));
  EXPECT_FALSE(exists("foo.json"));
  EXPECT_TRUE(exists("notes.txt"));
  EXPECT_TRUE(exists(std::string(40, 'f') + ".json"));

  // A missing folder sweeps to nothing.
  RecordStore empty((dir_ / "none").string());
  EXPECT_TRUE(sweep_records(empty, now).live.empty());
}

TEST_F(Records, AddParamsFromRecords) {
  EngineRecord r;
  r.hash = kA;
  // The same tracker is given twice and must come out once.
  r.torrent = testing::make_v1_torrent({{"x.bin", 1000}}, {"udp://t.example:1", "udp://t.example:1"});
  auto p = record_to_add_params(r);
  ASSERT_TRUE(p.ok()) << p.error;
  ASSERT_TRUE(p.value.params.ti);
  EXPECT_EQ(p.value.trackers, std::vector<std::string>{"udp://t.example:1"});
  EXPECT_TRUE(p.value.params.info_hashes.has_v1());

  // Torrent bytes that do not parse are an error. Only the prefix is checked, as the parser's own
  // message follows it.
  r.torrent = "junk";
  p = record_to_add_params(r);
  EXPECT_EQ(p.error.rfind("not a torrent file: ", 0), 0u);

  r.torrent.clear();
  // The tr values are percent-decoded, the empty one is dropped and the repeated one merged,
  // leaving one tracker.
  r.magnet = "magnet:?xt=urn:btih:" + kA + "&tr=udp%3A%2F%2Fa%3A1&tr=&tr=udp%3A%2F%2Fa%3A1";
  p = record_to_add_params(r);
  ASSERT_TRUE(p.ok()) << p.error;
  EXPECT_EQ(p.value.trackers, std::vector<std::string>{"udp://a:1"});
  EXPECT_FALSE(p.value.params.ti);

  // With neither torrent nor magnet there is nothing to add, reported as a bad request.
  r.magnet.clear();
  p = record_to_add_params(r);
  EXPECT_EQ(p.error, "the link must be a magnet or a 40-character infohash");
  EXPECT_EQ(p.code, 400);
}

TEST_F(Records, AtomicWriteReplacesWhole) {
  const std::string path = (dir_ / "file").string();
  ASSERT_TRUE(atomic_write(path, "first"));
  // Shorter than the first content, so any bytes left over from it would show.
  ASSERT_TRUE(atomic_write(path, "2"));
  std::string out;
  ASSERT_EQ(read_whole_file(path, out), FileRead::ok);
  EXPECT_EQ(out, "2");
  EXPECT_FALSE(fs::exists(path + ".tmp"));
  EXPECT_FALSE(atomic_write((dir_ / "no" / "such" / "dir").string(), "x"));
  ASSERT_TRUE(atomic_write(path, std::string(100, 'x')));
  // The last argument is a size limit: 100 bytes against 99 is a failure, not a shortened read.
  EXPECT_EQ(read_whole_file(path, out, 99), FileRead::unreadable);
}

// Discovery is off and port 0 lets the system choose, so runs do not clash over a port and the
// session gathers no DHT nodes.
lt::session_params quiet_session_params() {
  lt::settings_pack pack;
  pack.set_bool(lt::settings_pack::enable_dht, false);
  pack.set_bool(lt::settings_pack::enable_lsd, false);
  pack.set_bool(lt::settings_pack::enable_upnp, false);
  pack.set_bool(lt::settings_pack::enable_natpmp, false);
  pack.set_str(lt::settings_pack::listen_interfaces, "127.0.0.1:0");
  return lt::session_params(pack);
}

TEST_F(Records, DhtStateWithoutNodesIsNotWritten) {
  lt::session session(quiet_session_params());
  ASSERT_TRUE(atomic_write(store_->dht_state_path(), "older"));
  // Whichever way the last argument is set, a state without nodes must not replace an older file
  // that may still hold some.
  save_dht_state(session, *store_, true);
  EXPECT_EQ(load_dht_state(*store_), "older");
  save_dht_state(session, *store_, false);
  EXPECT_EQ(load_dht_state(*store_), "older");
  // Without a file, loading gives an empty string instead of an error.
  fs::remove(store_->dht_state_path());
  EXPECT_EQ(load_dht_state(*store_), "");
}

TEST_F(Records, DhtStateWithNodesRoundTrips) {
  // The bytes the file holds are what libtorrent's reader takes back.
  lt::session_params state;
  // Put in by hand, since a session with DHT off would have no node to save.
  state.dht_state.nodes.emplace_back(lt::make_address("127.0.0.1"), 6881);
  // The same flag is used for writing and reading, so only the DHT part of the parameters makes
  // the trip.
  const auto bytes = lt::write_session_params_buf(state, lt::session_handle::save_dht_state);
  ASSERT_TRUE(atomic_write(store_->dht_state_path(), std::string(bytes.begin(), bytes.end())));
  const std::string loaded = load_dht_state(*store_);
  const auto back = lt::read_session_params(
      lt::span<char const>(loaded.data(), static_cast<std::ptrdiff_t>(loaded.size())),
      lt::session_handle::save_dht_state);
  ASSERT_EQ(back.dht_state.nodes.size(), 1u);
  EXPECT_EQ(back.dht_state.nodes[0].port(), 6881);
}

}  // namespace
}  // namespace cv::engine
