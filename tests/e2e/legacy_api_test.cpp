// The legacy torrent API of a running server against a loopback seeder:
// POST "/torrents" actions and their errors, .torrent upload, and playlists
// whose every entry plays.
#include <gtest/gtest.h>

#include <sstream>

#include "e2e/e2e_world.hpp"
#include "support/media_tools.hpp"
#include "support/seed_session.hpp"

namespace cv::e2e {
namespace {


// Requests go over HTTP to the server held by world(), and the answers are compared with the hash
// and bytes known for a seeded item. The fixture keeps the base URL, and listed() asks for the
// list again on each call, which is how the tests see what an add, drop, rem or upload left
// behind. Steps within a test build on each other: a torrent is added, its metadata waited for,
// and only then are file lists or playlists checked. The tests that add a torrent take different
// items (library, upload, show), so one test's leftovers are not another's subject.
class LegacyApiE2e : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so no test runs with an unset base.
  void SetUp() override {
    ASSERT_TRUE(world().failure().empty()) << world().failure();
    base = world().server().base_url();
  }
  // Returns a copy of the list entry with this hash. An answer that is not an array gives nullopt
  // too, the same as an absent torrent.
  std::optional<nlohmann::json> listed(const std::string& hash) {
    const auto doc = json_of(torrents_call(base, {{"action", "list"}}));
    if (!doc.is_array()) return std::nullopt;
    for (const auto& t : doc)
      if (t.value("hash", "") == hash) return t;
    return std::nullopt;
  }
  std::string base;
};

TEST_F(LegacyApiE2e, TorrentActionsAddListGetSetDropRem) {
  const auto& seeded = world().item(Item::library);
  const auto& hash = seeded.torrent.info_hash;

  // save_to_db goes as the string "TRUE" here and as a JSON true in the playlist test, so both
  // forms are exercised.
  const auto added = torrents_call(base, {{"action", "add"}, {"link", seeded.torrent.magnet},
                                          {"title", "Library Film"}, {"category", "movie"},
                                          {"save_to_db", "TRUE"}});
  ASSERT_EQ(added.status, 200) << added.body;
  EXPECT_EQ(added.header("content-type"), "application/json");
  EXPECT_EQ(json_of(added).value("hash", ""), hash);

  // get waits for the metadata; the file list then names the file.
  const auto got = torrents_call(base, {{"action", "get"}, {"hash", hash}, {"wait_ms", 30000}});
  ASSERT_EQ(got.status, 200) << got.body;
  const auto status = json_of(got);
  EXPECT_EQ(status.value("title", ""), "Library Film");
  EXPECT_EQ(status.value("category", ""), "movie");
  // These two checks must be fatal: operator[] on a const json has undefined behaviour for a
  // missing key or an index past the end.
  ASSERT_TRUE(status.contains("file_stats")) << got.body;
  ASSERT_EQ(status["file_stats"].size(), 1u);
  EXPECT_EQ(status["file_stats"][0].value("id", 0), 1);
  // The type of the default picks the type value() returns; a plain 0 would read the length as an
  // int.
  EXPECT_EQ(status["file_stats"][0].value("length", std::int64_t{0}),
            static_cast<std::int64_t>(seeded.bytes.size()));
  EXPECT_EQ(status.value("torrent_size", std::int64_t{0}), static_cast<std::int64_t>(seeded.bytes.size()));
  ASSERT_TRUE(listed(hash));

  const auto set = torrents_call(base, {{"action", "set"}, {"hash", hash}, {"title", "New Title"},
                                        {"data", {{"k", 1}}}});
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(json_of(set).value("title", ""), "New Title");
  const auto after_set = json_of(torrents_call(base, {{"action", "get"}, {"hash", hash}}));
  EXPECT_EQ(after_set.value("title", ""), "New Title");
  // The object sent as data comes back as a string holding its compact JSON text. Were it returned
  // as an object, value() with a string default would throw.
  EXPECT_EQ(after_set.value("data", ""), "{\"k\":1}");

  // drop leaves the stored row: the torrent is listed as known from the database.
  const auto dropped = torrents_call(base, {{"action", "drop"}, {"hash", hash}});
  EXPECT_EQ(dropped.status, 200) << dropped.body;
  EXPECT_TRUE(dropped.body.empty());
  // The new state is polled for up to 20 s rather than expected at once. The default of -1 keeps
  // an entry without stat from matching.
  ASSERT_TRUE(ts::wait_until([&] {
    const auto t = listed(hash);
    return t && t->value("stat", -1) == 5;
  }, std::chrono::seconds(20)));
  EXPECT_EQ(listed(hash)->value("stat_string", ""), "Torrent in db");
  EXPECT_EQ(listed(hash)->value("title", ""), "New Title");

  // A dropped torrent streams again from its stored record.
  const auto again = ts::http_get(stream_url(base, hash, 1), std::string("bytes=0-999"));
  EXPECT_EQ(again.status, 206) << again.body.substr(0, 200);
  // Range ends are inclusive, so bytes=0-999 is 1000 bytes. Comparing inside EXPECT_TRUE keeps
  // binary data out of the failure message.
  EXPECT_TRUE(again.body == seeded.bytes.substr(0, 1000));

  const auto removed = torrents_call(base, {{"action", "rem"}, {"hash", hash}});
  EXPECT_EQ(removed.status, 200) << removed.body;
  EXPECT_TRUE(removed.body.empty());
  // Unlike drop, rem takes the stored row away as well, so the set that follows finds nothing to
  // change.
  EXPECT_FALSE(listed(hash));
  const auto gone = torrents_call(base, {{"action", "set"}, {"hash", hash}, {"title", "x"}});
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(error_of(gone), "Torrent not found");
}

TEST_F(LegacyApiE2e, TorrentActionErrors) {
  struct Case {
    std::string body;
    long status;
    std::string error;
  };
  // A non-string action (7) is reported like a missing one, with nothing after the colon, while
  // LIST shows that names are case-sensitive. A malformed hash and a well-formed unknown one get
  // the same 404.
  const std::vector<Case> cases{
      {"", 400, "Invalid JSON body"},
      {"{\"action\":", 400, "Invalid JSON body"},
      {"[]", 400, "Expected JSON object"},
      {"{}", 400, "Unsupported action: "},
      {"{\"action\":\"LIST\"}", 400, "Unsupported action: LIST"},
      {"{\"action\":7}", 400, "Unsupported action: "},
      {"{\"action\":\"set\",\"hash\":\"xyz\"}", 404, "Torrent not found"},
      {"{\"action\":\"set\",\"hash\":\"" + std::string(40, 'a') + "\"}", 404, "Torrent not found"},
      {"{\"action\":\"add\",\"link\":\"\"}", 400, "Missing torrent link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Posted as raw text because some of the bodies are not valid JSON.
    const auto r = ts::http_post_json(base + "/torrents", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    // Errors carry a charset; the successful add above answers with a bare application/json.
    EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(error_of(r), c.error);
  }
  // The owner may drop an unknown hash: nothing happens.
  const auto drop = torrents_call(base, {{"action", "drop"}, {"hash", "xyz"}});
  EXPECT_EQ(drop.status, 200) << drop.body;
  EXPECT_TRUE(drop.body.empty());
}

TEST_F(LegacyApiE2e, UploadOfTheTorrentFileAddsAndStores) {
  const auto& seeded = world().item(Item::upload);
  const auto torrent = read_file(seeded.torrent.torrent_file);
  // An empty file part would be refused as missing, so an unreadable file is caught here first.
  ASSERT_FALSE(torrent.empty());
  ts::HttpRequest up;
  up.url = base + "/torrent/upload";
  up.method = "POST";
  up.form = {{"file", torrent, "upload.torrent", "application/x-bittorrent"},
             {"title", "Uploaded", "", ""},
             {"category", "tv", "", ""}};
  const auto r = ts::http_request(up);
  ASSERT_EQ(r.status, 200) << r.body;
  const auto status = json_of(r);
  EXPECT_EQ(status.value("hash", ""), seeded.torrent.info_hash);
  EXPECT_EQ(status.value("title", ""), "Uploaded");
  // The metadata came with the file: its list is there at once.
  ASSERT_TRUE(status.contains("file_stats")) << r.body;
  ASSERT_EQ(status["file_stats"].size(), 1u);
  EXPECT_EQ(status["file_stats"][0].value("path", ""), "upload.mp4");
  EXPECT_EQ(status["file_stats"][0].value("length", std::int64_t{0}),
            static_cast<std::int64_t>(seeded.bytes.size()));
  // The form has no save_to_db field, yet the torrent must show up in the list with the title and
  // category sent.
  const auto stored = listed(seeded.torrent.info_hash);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->value("title", ""), "Uploaded");
  EXPECT_EQ(stored->value("category", ""), "tv");
}

TEST_F(LegacyApiE2e, UploadRefusesOversizedAndMissingParts) {
  struct Case {
    const char* what;
    std::vector<ts::FormPart> form;
    long status;
    std::string error;
  };
  // The first body is 16 * 1048576 + 1 = 16777217 bytes, one past the limit. A file part with a
  // name but no content counts as no file part.
  const std::vector<Case> cases{
      {"over 16 MiB", {{"file", std::string((16u << 20) + 1, 'd'), "big.torrent", ""}}, 413,
       "Torrent file exceeds 16 MiB limit"},
      {"no file part", {{"title", "x", "", ""}}, 400, "Missing torrent file part"},
      {"only an empty file part", {{"file", "", "empty.torrent", ""}}, 400, "Missing torrent file part"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ts::HttpRequest up;
    up.url = base + "/torrent/upload";
    up.method = "POST";
    up.form = c.form;
    const auto r = ts::http_request(up);
    EXPECT_EQ(r.status, c.status) << r.body.substr(0, 300);
    EXPECT_EQ(error_of(r), c.error);
  }
  // Not a .torrent: the engine refuses it and nothing is stored.
  ts::HttpRequest junk;
  junk.url = base + "/torrent/upload";
  junk.method = "POST";
  junk.form = {{"file", "this is no torrent", "junk.torrent", ""}};
  const auto r = ts::http_request(junk);
  // Any 4xx will do; what matters is that bad input is not answered as a server error.
  EXPECT_GE(r.status, 400) << r.body;
  EXPECT_LT(r.status, 500) << r.body;
  // A multipart body cut short.
  ts::HttpRequest cut;
  cut.url = base + "/torrent/upload";
  cut.method = "POST";
  // Written by hand instead of through form, so that the closing --b-- delimiter can be left out
  // after abc.
  cut.body = "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a\"\r\n\r\nabc";
  cut.content_type = "multipart/form-data; boundary=b";
  const auto cr = ts::http_request(cut);
  EXPECT_GE(cr.status, 400) << cr.body;
  EXPECT_LT(cr.status, 500) << cr.body;
}

struct Entry {
  std::string title;
  std::string url;
};

// The entries of an M3U playlist; empty when it is not one.
std::vector<Entry> entries_of(const std::string& text) {
  std::vector<Entry> out;
  std::istringstream lines(text);
  std::string line;
  // getline keeps a '\r', so a playlist with CRLF line ends fails this comparison.
  if (!std::getline(lines, line) || line != "#EXTM3U") return {};
  while (std::getline(lines, line)) {
    if (line.rfind("#EXTINF:-1,", 0) != 0) return {};
    // 11 is the length of "#EXTINF:-1,", leaving just the title.
    Entry e{line.substr(11), ""};
    // The line after a title must be its URL: an end of text, a blank line or another directive
    // voids the whole playlist, including entries already read.
    if (!std::getline(lines, e.url) || e.url.empty() || e.url.front() == '#') return {};
    out.push_back(std::move(e));
  }
  return out;
}

TEST_F(LegacyApiE2e, PlaylistEntriesAreWorkingStreamUrls) {
  const auto& seeded = world().item(Item::show);
  const auto& hash = seeded.torrent.info_hash;
  const auto added = torrents_call(base, {{"action", "add"}, {"link", seeded.torrent.magnet},
                                          {"title", "Show"}, {"save_to_db", true}});
  ASSERT_EQ(added.status, 200) << added.body;
  // The playlists name the torrent's files, so its metadata has to be there before they are
  // requested.
  ASSERT_EQ(torrents_call(base, {{"action", "get"}, {"hash", hash}, {"wait_ms", 30000}}).status, 200);

  const std::vector<std::string> playlists{base + "/playlist?hash=" + hash,
                                           base + "/stream?link=" + hash + "&m3u",
                                           base + "/playlistall/all.m3u"};
  for (const auto& url : playlists) {
    SCOPED_TRACE(url);
    const auto r = ts::http_get(url);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("content-type"), "audio/x-mpegurl; charset=utf-8");
    ASSERT_FALSE(r.body.empty());
    EXPECT_EQ(r.body.back(), '\n');
    EXPECT_EQ(r.body.find('\r'), std::string::npos);
    const auto entries = entries_of(r.body);
    int of_show = 0;
    for (const auto& e : entries) {
      // /playlistall may also list torrents left by other tests; those are passed over.
      if (e.url.find(hash) == std::string::npos) continue;
      ++of_show;
      SCOPED_TRACE(e.url);
      const std::string file = e.title.substr(e.title.rfind(' ') + 1);
      EXPECT_EQ(e.title, "Show \u2014 " + file);
      const auto local = read_file(seeded.local / file);
      ASSERT_FALSE(local.empty()) << "no such file in the show: " << file;
      // rfind from position 0 can match only at the start, so this demands an absolute URL on this
      // server.
      ASSERT_EQ(e.url.rfind(base + "/stream/", 0), 0u);
      const auto head = ts::http_get(e.url, std::string("bytes=0-4095"));
      EXPECT_EQ(head.status, 206);
      EXPECT_TRUE(head.body == local.substr(0, 4096));
      const auto probed = ts::probe(e.url);
      ASSERT_TRUE(probed) << "ffprobe failed on the entry";
      EXPECT_EQ(ts::codec_names(*probed), (std::vector<std::string>{"h264", "aac"}));
    }
    // This count also catches an unreadable playlist: entries_of then returns nothing and the loop
    // above checks nothing.
    EXPECT_EQ(of_show, 2) << r.body;
  }
}

}  // namespace
}  // namespace cv::e2e
