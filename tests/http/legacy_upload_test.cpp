// POST "/torrent/upload": a real .torrent file in a multipart form, its
// metadata and save parts, the size limits, and malformed forms.
#include "http/legacy_api_fixture.hpp"

#include <map>
#include <variant>

#include "db/info_cache.hpp"
#include "db/torrent_rows.hpp"

namespace corvanta::legacy_test {
namespace {

// Just enough bencode for a single-file .torrent.
struct Bencode {
  using Dict = std::map<std::string, Bencode>;
  // A fourth kind of value needs its own test in encode(), which takes what is neither integer nor
  // string for a Dict; std::get would throw on it.
  std::variant<std::int64_t, std::string, Dict> value;
  // Recurses through nested dictionaries. Bencode wants keys in sorted byte order, and std::map
  // iterates that way, so a hash map in its place would break the output. A dictionary with
  // "length" set to 5 comes out as d6:lengthi5ee.
  std::string encode() const {
    if (auto* i = std::get_if<std::int64_t>(&value)) return "i" + std::to_string(*i) + "e";
    if (auto* s = std::get_if<std::string>(&value)) return std::to_string(s->size()) + ":" + *s;
    std::string out = "d";
    for (const auto& [k, v] : std::get<Dict>(value)) out += std::to_string(k.size()) + ":" + k + v.encode();
    return out + "e";
  }
};

// Five bytes of content fit in one piece of 16384, so "pieces" holds a single 20-byte SHA-1 value.
// That value is filler and matches no content: the hash the tests expect is the one in the engine
// reply set by SetUp, not one worked out from these bytes.
std::string sample_torrent() {
  Bencode::Dict info{{"length", {std::int64_t{5}}},
                     {"name", {std::string("a.txt")}},
                     {"piece length", {std::int64_t{16384}}},
                     {"pieces", {std::string(20, '\x5a')}}};
  Bencode::Dict top{{"announce", {std::string("udp://127.0.0.1:1/announce")}}, {"info", {info}}};
  return Bencode{top}.encode();
}

std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

// The dashes here belong to the boundary itself. The delimiter adds two more, so a part starts
// with a line of six dashes, and the Content-Type header carries just these four.
constexpr const char* kBoundary = "----cvTestBoundary7MA4YWxkTrZu0gW";

// Takes a vector of pairs rather than a map because order and repeated names matter to the tests.
// The CRLF after a part's content belongs to the next delimiter, so content arrives without it.
std::string form(const std::vector<std::pair<std::string, std::string>>& parts) {
  std::string out;
  for (const auto& [name, content] : parts) {
    out += std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"";
    // Puts the filename into the same Content-Disposition line, so it has to come before the blank
    // line that ends the headers.
    if (name == "file" || name == "torrent") out += "; filename=\"a.torrent\"\r\nContent-Type: application/x-bittorrent";
    out += "\r\n\r\n" + content + "\r\n";
  }
  return out + "--" + kBoundary + "--\r\n";
}

class UploadRoute : public LegacyApiTest {
 protected:
  // The base setup runs first, then the engine is told to accept uploads with the status of kHash.
  // A test that wants another answer calls set_reply again, which replaces this one.
  void SetUp() override {
    LegacyApiTest::SetUp();
    fe::set_reply("upload", {0, {}, engine_status(kHash)});
  }
  // Without a second argument the header names the boundary that form() uses; RefusedForms passes
  // its own header to make the two disagree.
  mux::Response upload(std::string body, std::string content_type = std::string("multipart/form-data; boundary=") + kBoundary) {
    return post("/torrent/upload", std::move(body), false, std::move(content_type));
  }
  // The outer result tells whether the query worked, the inner optional whether a row exists. A
  // failed query is reported here and then looks like an absent row, so a caller that expects no
  // row still ends in a failed test.
  std::optional<TorrentRecord> row() {
    auto r = get_torrent_record(db(), kHash);
    EXPECT_TRUE(r);
    return r ? *r : std::nullopt;
  }
};

TEST_F(UploadRoute, AddsARealTorrentFileAndStoresIt) {
  const std::string torrent = sample_torrent();
  auto r = upload(form({{"title", "My Film"}, {"poster", "p.jpg"}, {"data", "{\"x\":1}"},
                        {"category", "movie"}, {"file", torrent}, {"other", "ignored"}}));
  ASSERT_EQ(r.status, 200u) << r.body.bytes;
  EXPECT_EQ(content_type(r), "application/json");
  auto j = body_json(r);
  EXPECT_EQ(j["hash"], kHash);
  EXPECT_EQ(j["title"], "My Film");
  EXPECT_EQ(j["poster"], "p.jpg");
  EXPECT_EQ(j["data"], "{\"x\":1}");

  auto c = fe::counters();
  // The index accesses below need exactly one recorded upload, so this one is an ASSERT.
  ASSERT_EQ(c.upload_bytes.size(), 1u);
  // The bytes must reach the engine unchanged, with neither the CRLF before the closing delimiter
  // nor any other framing stuck to them.
  EXPECT_EQ(c.upload_bytes[0], bytes_of(torrent));
  EXPECT_EQ(c.upload_titles[0], "My Film");
  auto stored = row();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->link, "magnet:?xt=urn:btih:" + kHash);
  EXPECT_EQ(stored->category, "movie");
  // Two layers again: the query result, then the optional blob. Both are asserted before the
  // double dereference.
  auto blob = load_torrent_data(db(), kHash);
  ASSERT_TRUE(blob);
  ASSERT_TRUE(*blob);
  EXPECT_EQ(**blob, bytes_of(torrent));
  EXPECT_TRUE(known_hash_contains(*app_, kHash));
}

// Saving is the default. "0" and "false", in either letter case tried here, turn it off, while
// "no" and an empty value still save.
TEST_F(UploadRoute, TheTorrentPartNameAndTheSaveFlag) {
  struct Case {
    std::optional<std::string> save;
    bool stored;
  } cases[] = {
      {"FALSE", false}, {"false", false}, {"0", false}, {std::nullopt, true},
      {"no", true},     {"yes", true},    {"", true},
  };
  for (const auto& c : cases) {
    // A row left by the case before would be updated even with saving off, as
    // AStoredTorrentIsUpdatedEvenWithoutSave shows, so the cases that expect no row need a clean
    // table. In the first round there is nothing to delete, and that must succeed too.
    ASSERT_TRUE(delete_torrent_record(db(), kHash));
    std::vector<std::pair<std::string, std::string>> parts{{"torrent", sample_torrent()}, {"poster", "p"}};
    if (c.save) parts.emplace_back("save", *c.save);
    auto r = upload(form(parts));
    ASSERT_EQ(r.status, 200u) << r.body.bytes;
    auto j = body_json(r);
    EXPECT_EQ(row().has_value(), c.stored) << c.save.value_or("<none>");
    // The poster comes back just when the torrent was stored, so its presence in the answer
    // follows the save flag.
    EXPECT_EQ(j.contains("poster"), c.stored) << c.save.value_or("<none>");
    EXPECT_EQ(j["stat_string"], "Torrent working");
  }
  // Seven cases give seven engine uploads: the save flag decides about the database row, not about
  // handing the torrent to the engine.
  EXPECT_EQ(fe::counters().upload_bytes.size(), std::size(cases));
}

// The row exists before the upload, so "save" set to "0" does not keep the new title out: the flag
// guards the creation of a row, not its update.
TEST_F(UploadRoute, AStoredTorrentIsUpdatedEvenWithoutSave) {
  TorrentRecord rec;
  rec.hash = kHash;
  rec.title = "Old";
  rec.timestamp = 1700000000;
  ASSERT_TRUE(upsert_torrent_record(db(), rec));
  auto r = upload(form({{"file", sample_torrent()}, {"title", "New"}, {"save", "0"}}));
  ASSERT_EQ(r.status, 200u) << r.body.bytes;
  EXPECT_EQ(row()->title, "New");
  // The record seeded above has no file_stats, so the one entry was filled in by the upload.
  EXPECT_EQ(row()->file_stats.size(), 1u);
}

// The empty "file" part is passed over, "torrent" with "first" is taken, and the later "second" is
// ignored. Texts go the other way: title "two" replaces "one". The contents are not bencode, yet
// the answer is 200, because judging them is left to the engine.
TEST_F(UploadRoute, FirstNonEmptyTorrentPartWinsAndLaterTextsReplace) {
  auto r = upload(form({{"file", ""}, {"title", "one"}, {"torrent", "first"}, {"file", "second"},
                        {"title", "two"}}));
  ASSERT_EQ(r.status, 200u) << r.body.bytes;
  auto c = fe::counters();
  ASSERT_EQ(c.upload_bytes.size(), 1u);
  EXPECT_EQ(c.upload_bytes[0], bytes_of("first"));
  EXPECT_EQ(c.upload_titles[0], "two");
}

TEST_F(UploadRoute, SizeLimits) {
  // 16777216 is 16 * 1024 * 1024, so this is the largest file accepted; the limit is inclusive,
  // and one byte more below gives 413.
  const std::string exact(16777216, 'd');
  auto accepted = upload(form({{"file", exact}}));
  EXPECT_EQ(accepted.status, 200u) << accepted.body.bytes.substr(0, 200);
  ASSERT_EQ(fe::counters().upload_bytes.size(), 1u);
  EXPECT_EQ(fe::counters().upload_bytes[0].size(), exact.size());

  auto over = upload(form({{"file", exact + "d"}}));
  EXPECT_EQ(over.status, 413u);
  EXPECT_EQ(error_of(over), "Torrent file exceeds 16 MiB limit");

  // Past the route's body limit the body is never taken in.
  auto body = upload(form({{"title", std::string(16842752, 't')}, {"file", "x"}}));
  // The title alone is 16842752 bytes, 64 KiB more than the largest file. The message differs from
  // that of the file limit, which tells the two kinds of 413 apart.
  EXPECT_EQ(body.status, 413u);
  EXPECT_EQ(error_of(body), "Failed to buffer the request body: length limit exceeded");
  // Still the one upload of the accepted file: neither refusal reached the engine.
  EXPECT_EQ(fe::counters().upload_bytes.size(), 1u);
}

TEST_F(UploadRoute, RefusedForms) {
  const std::string ct = std::string("multipart/form-data; boundary=") + kBoundary;
  // Ends without a CRLF so that a case can leave the line end out or put the closing dashes there.
  const std::string b = std::string("--") + kBoundary;
  struct Case {
    std::string what, body, content_type;
    unsigned status;
    std::string error;
  } cases[] = {
      {"no boundary", form({{"file", "x"}}), "multipart/form-data", 400, "Invalid multipart boundary"},
      {"not multipart", "{}", "application/json", 400, "Expected a multipart/form-data request body"},
      {"only an empty file part", form({{"file", ""}}), ct, 400, "Missing torrent file part"},
      {"no file part", form({{"title", "x"}}), ct, 400, "Missing torrent file part"},
      {"no parts", b + "--", ct, 400, "Missing torrent file part"},
      {"unnamed part", b + "\r\nContent-Disposition: form-data\r\n\r\nx\r\n" + b + "--", ct, 400,
       "Missing torrent file part"},
      {"truncated", b + "\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\nxyz", ct, 400,
       "Malformed multipart body: missing the closing boundary"},
      {"headers cut off", b + "\r\nContent-Disposition: form-data; na", ct, 400,
       "Malformed multipart body: truncated part headers"},
      {"missing CRLF", b + "Content-Disposition: form-data; name=file\r\n\r\nx\r\n" + b + "--", ct, 400,
       "Malformed multipart body: boundary line not ended by CRLF"},
      {"another boundary", form({{"file", "x"}}), "multipart/form-data; boundary=other", 400,
       "Malformed multipart body: missing the opening boundary"},
      // The oversized file is refused before the malformed rest is read.
      {"oversized then malformed",
       b + "\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\n" + std::string(16777217, 'd') +
           "\r\n" + b + "\r\nno colon here\r\n\r\n",
       ct, 413, "Torrent file exceeds 16 MiB limit"},
  };
  for (const auto& c : cases) {
    auto r = upload(c.body, c.content_type);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(error_of(r), c.error) << c.what;
    // Refusals carry a charset in their content type, while the successful upload is plain
    // "application/json".
    EXPECT_EQ(content_type(r), "application/json; charset=utf-8") << c.what;
  }
  // Checked after the whole loop: not one of these forms may reach the engine, the oversized one
  // included.
  EXPECT_TRUE(fe::counters().upload_bytes.empty());
}

TEST_F(UploadRoute, EngineRefusalsAndABadHash) {
  // A non-zero code with a message is a refusal by the engine; the route answers 400 and passes
  // the message on.
  fe::set_reply("upload", {1, "invalid torrent file", {}});
  auto refused = upload(form({{"file", "not bencode"}}));
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(error_of(refused), "invalid torrent file");

  // Here the engine reports success but names a hash that is not one. That is no fault of the
  // client, hence 500, and no row may be written under kHash.
  fe::set_reply("upload", {0, {}, R"({"hash":"nope"})"});
  auto bad = upload(form({{"file", sample_torrent()}}));
  EXPECT_EQ(bad.status, 500u);
  EXPECT_EQ(error_of(bad), "Engine returned invalid hash");
  EXPECT_FALSE(row());
}

}  // namespace
}  // namespace corvanta::legacy_test
