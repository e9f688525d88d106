/*
 * Pins the JSON exchanged with the engine in both directions. The parse functions take optional
 * text and give either a typed value or an FfiError, and the tests feed them samples, hand-written
 * documents and broken ones. The serialize functions are checked against exact text, so key order
 * and the omission of unset fields are part of what is tested. Reading is lenient about missing
 * and unknown keys in a torrent status but strict about types, ranges and repeated keys.
 */
#include <gtest/gtest.h>

#include "ffi/engine_documents.hpp"
#include "support/engine_document_samples.hpp"

namespace corvanta {
namespace {

TEST(EngineDocuments, ReadsTheEngineStatusForms) {
  auto added = parse_engine_torrent(std::string(samples::kStatusAdded));
  // A failed parse holds no value to dereference, so the test has to stop here instead of going on
  // to the field checks.
  ASSERT_TRUE(added.ok()) << added.error().message;
  EXPECT_EQ(added->hash, "0123456789abcdef0123456789abcdef01234567");
  EXPECT_EQ(added->title, "My Title");
  EXPECT_EQ(added->stat, 0);
  EXPECT_EQ(added->stat_string, "Torrent added");
  EXPECT_EQ(added->timestamp, 1700000000);
  EXPECT_EQ(added->active_readers, 0u);
  EXPECT_TRUE(added->file_stats.empty());
  auto held = parse_engine_torrent(std::string(samples::kStatusHeld));
  ASSERT_TRUE(held.ok());
  EXPECT_EQ(held->stat, 1);
  EXPECT_EQ(held->stat_string, "Torrent getting info");
  // A torrent libtorrent stopped carries why.
  auto stopped = parse_engine_torrent(
      R"({"hash":"0123456789abcdef0123456789abcdef01234567","stat":3,"stat_string":"Torrent working",)"
      R"("error":"v1 and v2 hashes do not describe the same data"})");
  ASSERT_TRUE(stopped.ok()) << stopped.error().message;
  EXPECT_EQ(stopped->error, "v1 and v2 hashes do not describe the same data");
}

TEST(EngineDocuments, ReadsAWorkingTorrent) {
  auto s = parse_engine_torrent(std::string(samples::kStatusWorking));
  ASSERT_TRUE(s.ok()) << s.error().message;
  EXPECT_EQ(s->stat, 3);
  EXPECT_EQ(s->stat_string, "Torrent working");
  EXPECT_EQ(s->name, "show");
  EXPECT_EQ(s->torrent_size, 50000);
  EXPECT_DOUBLE_EQ(s->download_speed, 1500.0);  // written as an integer
  EXPECT_DOUBLE_EQ(s->upload_speed, 0.0);
  // The five peer counts all differ, so a key read into the wrong field changes at least one of
  // them.
  EXPECT_EQ(s->total_peers, 9);
  EXPECT_EQ(s->pending_peers, 4);
  EXPECT_EQ(s->active_peers, 3);
  EXPECT_EQ(s->connected_seeders, 1);
  EXPECT_EQ(s->half_open_peers, 2);
  EXPECT_EQ(s->bytes_read, 70000);
  EXPECT_EQ(s->bytes_read_data, 50000);
  // This comes to 33516, below the 50000 of the line before, so swapping the two keys would show.
  EXPECT_EQ(s->bytes_read_useful_data, 50000 - 100 - 16384);
  EXPECT_EQ(s->bytes_written, 0);
  EXPECT_EQ(s->pieces_dirtied_good, 2);
  EXPECT_EQ(s->pieces_dirtied_bad, 1);
  EXPECT_EQ(s->active_readers, 2u);
  EXPECT_TRUE(s->error.empty());
  // The vectors compare element by element, so order counts too: ep2 stands before ep10, which
  // plain byte order would reverse. The lengths add up to the torrent_size of 50000.
  const std::vector<TorrentFileStat> files = {
      {1, "show/a.nfo", 0}, {2, "show/b/ep2.mkv", 20000}, {3, "show/b/ep10.mkv", 30000}};
  EXPECT_EQ(s->file_stats, files);
}

TEST(EngineDocuments, ListHealthAndPeers) {
  // The list is glued together from two single status documents, so its elements have the same
  // form that parse_engine_torrent reads.
  auto list = parse_engine_list("[" + std::string(samples::kStatusWorking) + "," +
                                samples::kStatusHeld + "]");
  ASSERT_TRUE(list.ok()) << list.error().message;
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].stat, 1);
  // An empty array is a valid list without torrents, not a failure.
  EXPECT_TRUE(parse_engine_list(std::string("[]"))->empty());

  auto health = parse_engine_health(std::string(
      R"({"down_bytes_per_sec":10,"evicted":3,"file_errors":0,"ok":true,"payload_bytes":1048576,)"
      R"("perf_warnings":1,"readers":2,"torrents":1,"up_bytes_per_sec":4})"));
  ASSERT_TRUE(health.ok()) << health.error().message;
  // The evicted count of 3 appears nowhere in the expected value: the reader passes over health
  // keys it has no field for.
  EXPECT_EQ(*health, (EngineHealth{true, 1, 2, 10, 4, 1048576}));

  auto peers = parse_engine_peers(std::string(R"([{"ip":"127.0.0.1","port":6881},{"ip":"::1","port":1,"x":0}])"));
  ASSERT_TRUE(peers.ok()) << peers.error().message;
  EXPECT_EQ(*peers, (std::vector<PeerEndpoint>{{"127.0.0.1", 6881}, {"::1", 1}}));
  // The unknown key x of the second peer was dropped on reading, so it does not come back when the
  // peers are written.
  EXPECT_EQ(serialize_peers(*peers), R"([{"ip":"127.0.0.1","port":6881},{"ip":"::1","port":1}])");
}

// Each row pairs a malformed text with the parser that must refuse it. Numbers are tried just past
// their range: 9223372036854775808 is one more than a signed 64-bit integer holds, and 65536 one
// more than the highest port. A peer needs both ip and port, whereas a torrent status may lack
// keys.
TEST(EngineDocuments, ReaderFailures) {
  struct Case {
    std::optional<std::string> text;
    int which;  // 0 torrent, 1 list, 2 health, 3 peers
  };
  const Case cases[] = {
      {R"({"stat":1,"stat":2})", 0},          // repeated key
      {R"({"active_readers":-1})", 0},        // negative where unsigned
      {R"({"timestamp":1.5})", 0},            // fraction where integer
      {R"({"title":5})", 0},
      {R"({"file_stats":[{"id":"1"}]})", 0},
      {R"({"file_stats":[{"id":1,"id":2}]})", 0},
      {R"({"file_stats":{}})", 0},
      {R"({"torrent_size":9223372036854775808})", 0},
      {R"([1])", 0},
      {"{", 0},
      {R"({})", 1},
      {R"([{"stat":"x"}])", 1},
      {R"({"ok":1})", 2},
      {R"({"torrents":-2})", 2},
      {R"([{"ip":"127.0.0.1"}])", 3},
      {R"([{"port":1}])", 3},
      {R"([{"ip":"127.0.0.1","port":65536}])", 3},
      {R"([{"ip":"127.0.0.1","port":-1}])", 3},
  };
  for (const auto& tc : cases) {
    // The parsers return different result types, so only the error is copied out and the checks
    // below can be shared. It stays empty when a parser wrongly accepts the text.
    std::optional<FfiError> error;
    switch (tc.which) {
      case 0: if (auto r = parse_engine_torrent(tc.text); !r.ok()) error = r.error(); break;
      case 1: if (auto r = parse_engine_list(tc.text); !r.ok()) error = r.error(); break;
      case 2: if (auto r = parse_engine_health(tc.text); !r.ok()) error = r.error(); break;
      case 3: if (auto r = parse_engine_peers(tc.text); !r.ok()) error = r.error(); break;
    }
    ASSERT_TRUE(error) << *tc.text;
    EXPECT_EQ(error->kind, 5u);
    // With a start position of 0, rfind can match only at the beginning, which makes this a prefix
    // test. The detail after the prefix is left open.
    EXPECT_EQ(error->message.rfind("invalid FFI JSON: ", 0), 0u) << error->message;
  }
  // A null string from the engine arrives as nullopt. It shares kind 5 with malformed JSON but has
  // its own message without the prefix.
  auto null_text = parse_engine_health(std::nullopt);
  ASSERT_FALSE(null_text.ok());
  EXPECT_EQ(null_text.error().message, "FFI returned null JSON string");
  EXPECT_EQ(null_text.error().kind, 5u);
}

TEST(EngineDocuments, MissingKeysAndUnknownKeys) {
  // The unknown key holds a nested object with an array, so the reader must skip a whole value,
  // not just a scalar. A file entry with only an id gets an empty path and length 0.
  auto s = parse_engine_torrent(std::string(R"({"future_key":{"a":[1]},"file_stats":[{"id":4}]})"));
  ASSERT_TRUE(s.ok()) << s.error().message;
  EXPECT_EQ(s->hash, "");
  ASSERT_EQ(s->file_stats.size(), 1u);
  EXPECT_EQ(s->file_stats[0], (TorrentFileStat{4, "", 0}));
  EXPECT_EQ(*parse_engine_health(std::string("{}")), EngineHealth{});
}

TEST(EngineDocuments, WritersKeepTheDeclaredOrder) {
  EngineConfig c;
  // A field that was never set is left out, so an untouched config gives an empty object.
  EXPECT_EQ(serialize_engine_config(c), "{}");
  c.data = "/d";
  c.trackers_file = "/d/t";
  c.mem_total_mb = 2048;
  c.mem_per_torrent_mb = 256;
  c.readahead_mb = 64;
  c.peer_listen = "127.0.0.1";
  c.peer_port = 6882;
  // Being set decides whether a field is written, not its value: this false and the upload_kbit of
  // 0 must both appear in the text.
  c.dht = false;
  c.utp = true;
  c.utp_fallback = true;
  c.upload_kbit = 0;
  c.download_kbit = 8;
  c.connections = 200;
  c.conns_per_torrent = 50;
  c.dials_per_sec = 10;
  c.tick_ms = 100;
  c.deadline_mb = 16;
  c.idle_min = 5;
  c.enable_upnp = false;
  c.enable_natpmp = false;
  c.soft_keep_head = true;
  c.restore_records = true;
  EXPECT_EQ(serialize_engine_config(c),
            R"({"data":"/d","trackers_file":"/d/t","mem_total_mb":2048,"mem_per_torrent_mb":256,)"
            R"("readahead_mb":64,"peer_listen":"127.0.0.1","peer_port":6882,"dht":false,"utp":true,)"
            R"("utp_fallback":true,"upload_kbit":0,"download_kbit":8,"connections":200,)"
            R"("conns_per_torrent":50,"dials_per_sec":10,"tick_ms":100,"deadline_mb":16,"idle_min":5,)"
            R"("enable_upnp":false,"enable_natpmp":false,"soft_keep_head":true,"restore_records":true})");

  EngineLimitsPatch p;
  // Assigned in a different order from the expected text, where mem_total_mb comes first and
  // idle_min last. The -1 has to come out as a signed number.
  p.idle_min = 3;
  p.mem_total_mb = 64;
  p.upload_kbit = -1;
  EXPECT_EQ(serialize_limits_patch(p), R"({"mem_total_mb":64,"upload_kbit":-1,"idle_min":3})");
  EXPECT_EQ(serialize_file_stats({{1, "a", 0}}), R"([{"id":1,"path":"a","length":0}])");
}

}  // namespace
}  // namespace corvanta
