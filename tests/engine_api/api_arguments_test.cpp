// Every status and text the interface answers for bad arguments, without a swarm.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "engine_api/api_engine.hpp"

namespace cv::engine_api::test {
namespace {

// Calls the engine's C functions directly and compares the returned status, the error text and the
// out parameters. The start and null-handle tests need no running engine; the EngineArguments
// tests each start one of their own over a temporary directory. Error texts pass through take(),
// and err goes back to null before the next call, so one call's text can't be mistaken for
// another's. No peer is ever connected, so this hash can be added but its metadata never arrives,
// which the wait test relies on.
const std::string kUnknownHash = "0123456789abcdef0123456789abcdef01234567";

TEST(EngineStart, RejectsBadArgumentsWithTheirTexts) {
  TempDir dir;
  struct Case {
    const char* config;
    bool null_out;
    const char* error;
  } cases[] = {
      {"{}", true, "out_engine is null"},
      {"{not json", false, "invalid config_json"},
      {"[1]", false, "config_json must be a JSON object"},
      {R"({"restore_records": 1})", false, "restore_records must be boolean"},
      {R"({"peer_port": 0})", false, "config field peer_port invalid or out of range"},
      {R"({"dht": 1})", false, "config field dht must be a boolean"},
  };
  for (const auto& c : cases) {
    // A non-null dummy that is only compared, never dereferenced. Starting from null would prove
    // nothing: the check below would pass even if the call never wrote to the pointer.
    EngineHolder* engine = reinterpret_cast<EngineHolder*>(0x1);
    char* err = nullptr;
    const int32_t status = cv_engine_start(c.config, c.null_out ? nullptr : &engine, &err);
    EXPECT_EQ(status, 1) << c.config;
    EXPECT_EQ(take(err), c.error) << c.config;
    // In the null_out row the call never saw engine, which therefore still holds 0x1.
    if (!c.null_out) {
      EXPECT_EQ(engine, nullptr) << "out pointer cleared first: " << c.config;
    }
  }
}

TEST(EngineStart, AnUnreadableTrackersFileFailsTheStart) {
  TempDir dir;
  // The trackers file is the temporary directory itself, a path that exists but can't be read as a
  // file. The config is well formed, so the failure comes back as status 5 with the path in its
  // text, not as the status 1 of a bad config.
  const std::string config = loopback_config((dir.path / "data").string(),
                                             R"({"trackers_file": ")" + dir.path.string() + R"("})");
  EngineHolder* engine = nullptr;
  char* err = nullptr;
  EXPECT_EQ(cv_engine_start(config.c_str(), &engine, &err), 5);
  EXPECT_EQ(take(err), "trackers file " + dir.path.string() + ": cannot read");
  EXPECT_EQ(engine, nullptr);
}

TEST(EngineNullHandle, EveryFunctionAnswersInvalidArguments) {
  char* json = reinterpret_cast<char*>(0x1);
  char* err = nullptr;
  // The API call is an argument here, so it has finished and filled err before this body runs.
  // Resetting err afterwards gives the next call a null pointer to start from.
  auto expect_invalid = [&](int32_t status, const char* what) {
    EXPECT_EQ(status, 1) << what;
    EXPECT_EQ(take(err), "invalid arguments") << what;
    err = nullptr;
  };
  expect_invalid(cv_engine_add(nullptr, "x", nullptr, &json, &err), "add");
  // Checked right after the first call, the only one that starts with json at 0x1.
  EXPECT_EQ(json, nullptr);
  // One real byte with length 1, so that the null handle is the only thing wrong with the upload.
  const uint8_t byte = 'd';
  expect_invalid(cv_engine_upload_torrent(nullptr, &byte, 1, nullptr, &json, &err), "upload");
  expect_invalid(cv_engine_get(nullptr, "x", 0, nullptr, &json, &err), "get");
  expect_invalid(cv_engine_list(nullptr, &json, &err), "list");
  expect_invalid(cv_engine_remove(nullptr, "x", &err), "remove");
  expect_invalid(cv_engine_get_stats(nullptr, &json, &err), "stats");
  expect_invalid(cv_engine_update_config(nullptr, "{}", &err), "update_config");
  expect_invalid(cv_engine_set_connections(nullptr, "x", 5, &err), "set_connections");
  expect_invalid(cv_engine_connect_peers(nullptr, "x", "[]", &err), "connect_peers");
  expect_invalid(cv_engine_export_peers(nullptr, "x", &json, &err), "export_peers");
  uint8_t* buf = reinterpret_cast<uint8_t*>(0x1);
  // Non-zero on purpose, like the 0x1 in buf: the checks below show that a refused export resets
  // both the pointer and the length.
  uint64_t len = 7;
  expect_invalid(cv_engine_export_torrent(nullptr, "x", &buf, &len, &err), "export_torrent");
  EXPECT_EQ(buf, nullptr);
  EXPECT_EQ(len, 0u);
  StreamHandle* stream = reinterpret_cast<StreamHandle*>(0x1);
  expect_invalid(cv_engine_open_stream(nullptr, "x", 1, 0, 0, 0, nullptr, &stream, nullptr,
                                       nullptr, &err),
                 "open_stream");
  EXPECT_EQ(stream, nullptr);
  uint64_t n = 9;
  uint8_t out[4];
  expect_invalid(cv_engine_read_stream(nullptr, 0, out, 4, nullptr, &n, &err), "read_stream");
  EXPECT_EQ(n, 0u);
  // A null out_err only loses the text.
  EXPECT_EQ(cv_engine_list(nullptr, &json, nullptr), 1);
  // These return no status to check; the test holds if each of them comes back from a null
  // argument.
  cv_engine_begin_stop(nullptr);
  cv_engine_stop(nullptr);
  cv_engine_close_stream(nullptr);
  cv_string_free(nullptr);
  cv_buffer_free(nullptr);
}

// Member order matters: dir is built before engine, which needs its path, and is destroyed after
// it, so the directory outlives the engine using it. A failed start is fatal in SetUp, so the test
// body doesn't run without an engine.
class EngineArguments : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(engine.start_status(), 0) << engine.start_error(); }
  TempDir dir;
  Engine engine{(dir.path / "data").string()};
};

TEST_F(EngineArguments, AnswersEachBadCallWithItsStatusAndText) {
  EngineHolder* e = engine.get();
  char* json = nullptr;
  char* err = nullptr;
  // An empty error has two meanings, told apart by status: with 0 no text may come back, otherwise
  // the text must begin with the torrent parser's prefix.
  struct Expect {
    const char* what;
    int32_t status;
    std::string error;
  };
  // The closures capture json and err by reference and run only in the loop below, so they write
  // to the variables reset there. All rows share one engine and run in order; a row that left this
  // hash held would break later "not held" rows.
  std::vector<std::pair<Expect, std::function<int32_t()>>> calls = {
      {{"add: bad link", 1, "the link must be a magnet or a 40-character infohash"},
       [&] { return cv_engine_add(e, "http://example.invalid/x", nullptr, &json, &err); }},
      {{"add: null out_json", 1, "invalid arguments"},
       [&] { return cv_engine_add(e, kUnknownHash.c_str(), nullptr, nullptr, &err); }},
      {{"upload: empty", 1, "invalid arguments"},
       [&] {
         const uint8_t b = 'd';
         return cv_engine_upload_torrent(e, &b, 0, nullptr, &json, &err);
       }},
      {{"upload: one byte too long", 1, "invalid arguments"},
       [&] {
         // 16777217 is 16 * 1024 * 1024 + 1. The expected text is "invalid arguments", not the
         // parser's "not a torrent file", so the length has to be refused before the content is
         // parsed.
         static std::string big(16777217, 'd');
         return cv_engine_upload_torrent(e, reinterpret_cast<const uint8_t*>(big.data()), big.size(),
                                         nullptr, &json, &err);
       }},
      {{"upload: not bencoded", 1, ""},
       [&] {
         const std::string text = "hello";
         return cv_engine_upload_torrent(e, reinterpret_cast<const uint8_t*>(text.data()),
                                         text.size(), nullptr, &json, &err);
       }},
      {{"get: not held", 2, "torrent not held"},
       [&] { return cv_engine_get(e, kUnknownHash.c_str(), 0, nullptr, &json, &err); }},
      {{"get: a magnet is no hash", 2, "torrent not held"},
       [&] {
         const std::string magnet = "magnet:?xt=urn:btih:" + kUnknownHash;
         return cv_engine_get(e, magnet.c_str(), 0, nullptr, &json, &err);
       }},
      {{"remove: not held succeeds", 0, ""},
       [&] { return cv_engine_remove(e, kUnknownHash.c_str(), &err); }},
      {{"set_connections: not held", 2, "torrent not held"},
       [&] { return cv_engine_set_connections(e, kUnknownHash.c_str(), 5, &err); }},
      {{"connect_peers: text before lookup", 1, "peers_json must be a JSON array"},
       [&] { return cv_engine_connect_peers(e, kUnknownHash.c_str(), "{\"ip\":1}", &err); }},
      {{"connect_peers: malformed", 1, "peers_json must be a JSON array"},
       [&] { return cv_engine_connect_peers(e, kUnknownHash.c_str(), "[", &err); }},
      {{"connect_peers: not held", 2, "torrent not held"},
       [&] { return cv_engine_connect_peers(e, kUnknownHash.c_str(), "[]", &err); }},
      {{"export_peers: not held", 2, "torrent not held"},
       [&] { return cv_engine_export_peers(e, kUnknownHash.c_str(), &json, &err); }},
      {{"export_torrent: not held", 2, "torrent not held"},
       [&] {
         uint8_t* buf = nullptr;
         uint64_t len = 0;
         return cv_engine_export_torrent(e, kUnknownHash.c_str(), &buf, &len, &err);
       }},
      {{"update_config: not an object", 1, "config_json must be a JSON object"},
       [&] { return cv_engine_update_config(e, "[]", &err); }},
      {{"update_config: total too small", 1, "invalid mem_total_mb"},
       [&] { return cv_engine_update_config(e, R"({"mem_total_mb": 32})", &err); }},
      {{"update_config: no upload", 0, ""},
       [&] { return cv_engine_update_config(e, R"({"upload_kbit": 0, "download_kbit": 0})", &err); }},
      {{"open_stream: bad link", 1, "the link must be a magnet or a 40-character infohash"},
       [&] {
         StreamHandle* s = nullptr;
         return cv_engine_open_stream(e, "nothing", 1, 0, 0, 0, nullptr, &s, nullptr, nullptr, &err);
       }},
      {{"open_stream: no wait without metadata", 3, "no metadata within wait window"},
       [&] {
         // A bare hash is a valid link, so this gets past the status 1 of the row above and ends
         // at the missing metadata instead.
         StreamHandle* s = nullptr;
         return cv_engine_open_stream(e, kUnknownHash.c_str(), 1, 0, 0, 0, nullptr, &s, nullptr,
                                      nullptr, &err);
       }},
  };
  for (auto& [expect, call] : calls) {
    json = nullptr;
    err = nullptr;
    EXPECT_EQ(call(), expect.status) << expect.what;
    const std::string text = take(err);
    // The document isn't compared, but a row may have filled it, so it is taken before the next
    // round overwrites the pointer.
    take(json);
    // Status has to be tested first. "remove: not held succeeds" has status 0 and an empty error;
    // tested for the empty error first, it would be held to the parser's prefix and fail.
    if (expect.status == 0)
      EXPECT_EQ(text, "") << expect.what;
    else if (expect.error.empty())
      EXPECT_TRUE(text.starts_with("not a torrent file: ")) << expect.what << ": " << text;
    else
      EXPECT_EQ(text, expect.error) << expect.what;
  }
}

// The cancel case must precede the stop case: both expect status 4 and the same text, so after
// begin_stop a cancelled wait could no longer be told from a stopped one.
TEST_F(EngineArguments, MetadataWaitsEndOnCancelAndOnStop) {
  const Answer added = engine.add(kUnknownHash);
  ASSERT_EQ(added.status, 0) << added.error;
  EXPECT_EQ(added.doc()["stat"], 0);
  // A wait that runs out still answers the document, now "getting info".
  const Answer held = engine.get_torrent(kUnknownHash, 300);
  ASSERT_EQ(held.status, 0);
  EXPECT_EQ(held.doc()["stat"], 1);
  EXPECT_EQ(held.doc()["stat_string"], "Torrent getting info");

  // A plain byte, as the C interface takes it. The setter writes it through atomic_ref because the
  // opening thread may read it at the same moment, and it must stay alive until the open has
  // returned.
  uint8_t cancel = 0;
  Stream cancelled;
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::atomic_ref<uint8_t>(cancel).store(1);
  });
  open_stream(engine, kUnknownHash, 1, cancelled, 0, -1, &cancel);
  setter.join();
  EXPECT_EQ(cancelled.status, 4);
  EXPECT_EQ(cancelled.error, "metadata wait cancelled");

  Stream stopped;
  // Roles are swapped here: the open blocks on its own thread while this one stops the engine. The
  // fields of stopped may be read only after the join.
  std::thread opener([&] { open_stream(engine, kUnknownHash, 1, stopped, 0, -1); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  cv_engine_begin_stop(engine.get());
  // The second call checks that begin_stop may be repeated.
  cv_engine_begin_stop(engine.get());
  opener.join();
  EXPECT_EQ(stopped.status, 4);
  EXPECT_EQ(stopped.error, "metadata wait cancelled");
  // After begin_stop the handle still answers.
  const Answer after = engine.get_torrent(kUnknownHash, 5000);
  EXPECT_EQ(after.status, 0);
}

TEST_F(EngineArguments, StatisticsOfAnEmptyEngine) {
  const Answer s = engine.stats();
  ASSERT_EQ(s.status, 0) << s.error;
  const auto doc = s.doc();
  EXPECT_EQ(doc["ok"], true);
  EXPECT_EQ(doc["torrents"], 0);
  EXPECT_EQ(doc["readers"], 0);
  // Only the presence of these keys is checked, not their values.
  for (const char* key : {"down_bytes_per_sec", "up_bytes_per_sec", "payload_bytes", "evicted",
                          "perf_warnings", "file_errors"})
    EXPECT_TRUE(doc.contains(key)) << key;
  const Answer l = engine.list();
  EXPECT_EQ(l.status, 0);
  // Compared as raw text, so an empty list must be exactly these two characters, not null or an
  // empty string.
  EXPECT_EQ(l.json, "[]");
}

}  // namespace
}  // namespace cv::engine_api::test
