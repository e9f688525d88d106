// M3U playlists: the text, the URL base from the request (a Host header is
// used only when it is a plain host[:port]) and the two playlist routes.
#include <utility>  // before Asio (g++ 12)

#include <gtest/gtest.h>

#include "db/torrent_rows.hpp"
#include "http/stream_test_support.hpp"
#include "http_stream/playlist.hpp"

namespace corvanta::stream_test {
namespace {

using http_stream::public_base_url;
using http_torrents::TorrentStatusDto;

// Every torrent built here has the same hash, so the expected links of all cases can share one
// tail.
TorrentStatusDto torrent(std::string title, std::vector<TorrentFileStat> files) {
  TorrentStatusDto t;
  t.hash = kHash;
  t.title = std::move(title);
  t.file_stats = std::move(files);
  return t;
}

TEST(M3uPlaylist, LinesOfEveryFile) {
  const std::string base = "http://host:8090";
  const std::string tail = "?link=" + kHash + "&index=";
  // The label joins title and file name with a dash, or is the name alone when the title is empty.
  // The name is what follows the last slash or backslash, and "stream" stands in when nothing
  // does. CR and LF each become a space, hence the two spaces in "Two  Lines"; left in, they would
  // split the entry over several lines. In the link the name is percent-encoded byte by byte, dots
  // included, while the label keeps it readable. The index is the file's own id, 4 in the second
  // case, not its position.
  struct Case {
    TorrentStatusDto torrent;
    std::string text;
  } cases[] = {
      {torrent("Film", {{1, "Season 1/ep1.mkv", 10}}),
       "#EXTM3U\n#EXTINF:-1,Film \xE2\x80\x94 ep1.mkv\nhttp://host:8090/stream/ep1%2Emkv" + tail + "1&play\n"},
      {torrent("", {{4, "a\\b\\c.mp4", 10}}),
       "#EXTM3U\n#EXTINF:-1,c.mp4\nhttp://host:8090/stream/c%2Emp4" + tail + "4&play\n"},
      {torrent("Two\r\nLines", {{1, "x.mkv", 1}, {2, "dir/", 1}, {3, "", 1}}),
       "#EXTM3U\n#EXTINF:-1,Two  Lines \xE2\x80\x94 x.mkv\nhttp://host:8090/stream/x%2Emkv" + tail +
           "1&play\n#EXTINF:-1,Two  Lines \xE2\x80\x94 stream\nhttp://host:8090/stream/stream" + tail +
           "2&play\n#EXTINF:-1,Two  Lines \xE2\x80\x94 stream\nhttp://host:8090/stream/stream" + tail + "3&play\n"},
      {torrent("Film", {{1, "Sub/\xC3\xA9t\xC3\xA9 a&b.mkv", 1}}),
       "#EXTM3U\n#EXTINF:-1,Film \xE2\x80\x94 \xC3\xA9t\xC3\xA9 a&b.mkv\nhttp://host:8090/stream/%C3%A9t%C3%A9%20a%26b%2Emkv" +
           tail + "1&play\n"},
      {torrent("Empty", {}), "#EXTM3U\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(http_stream::playlist_for(base, c.torrent), c.text);

  // An empty library is still a valid playlist, made of the header line alone.
  EXPECT_EQ(http_stream::playlist_all(base, {}), "#EXTM3U\n");
  // Several torrents share a single header line, and their entries follow in the order given.
  EXPECT_EQ(http_stream::playlist_all(base, {torrent("A", {{1, "a.mkv", 1}}), torrent("B", {{2, "b.mkv", 1}})}),
            "#EXTM3U\n#EXTINF:-1,A \xE2\x80\x94 a.mkv\nhttp://host:8090/stream/a%2Emkv" + tail +
                "1&play\n#EXTINF:-1,B \xE2\x80\x94 b.mkv\nhttp://host:8090/stream/b%2Emkv" + tail + "2&play\n");
}

TEST(M3uPlaylist, BaseUrlFromAPlainHostOnly) {
  // A usable Host header wins. Otherwise the host of an absolute target or the HTTP/2 authority is
  // taken, and failing those the loopback address with the port passed in. A rejected Host does
  // not end the search: "bad/host" with a target on box.lan:9000 still gives box.lan:9000. The
  // scheme follows the tls flag, and a port must be numeric and in range, so 99999 and 80a are
  // refused.
  struct Case {
    std::optional<std::string> host;
    std::string target;
    std::string authority;  // the HTTP/2 :authority
    bool tls;
    std::string base;
  } cases[] = {
      {"host:8090", "/playlist", "", false, "http://host:8090"},
      {"host:8090", "/playlist", "", true, "https://host:8090"},
      {"media.lan", "/playlist", "", false, "http://media.lan"},
      {"192.168.1.5:8090", "/playlist", "", false, "http://192.168.1.5:8090"},
      {"[::1]:8090", "/playlist", "", false, "http://[::1]:8090"},
      {"[fe80::1]", "/playlist", "", false, "http://[fe80::1]"},
      {std::nullopt, "/playlist", "", false, "http://127.0.0.1:8090"},
      {"", "/playlist", "", false, "http://127.0.0.1:8090"},
      {std::nullopt, "http://box.lan:9000/playlist?x", "", false, "http://box.lan:9000"},
      {std::nullopt, "/playlist", "h2.lan:8443", true, "https://h2.lan:8443"},
      // Anything but host[:port] would bend the links elsewhere.
      {"evil.example/x", "/playlist", "", false, "http://127.0.0.1:8090"},
      {"user@evil.example", "/playlist", "", false, "http://127.0.0.1:8090"},
      {"evil.example?", "/playlist", "", false, "http://127.0.0.1:8090"},
      {"evil.example#", "/playlist", "", false, "http://127.0.0.1:8090"},
      {"a b", "/playlist", "", false, "http://127.0.0.1:8090"},
      {"host:99999", "/playlist", "", false, "http://127.0.0.1:8090"},
      {"host:80a", "/playlist", "", false, "http://127.0.0.1:8090"},
      {":8090", "/playlist", "", false, "http://127.0.0.1:8090"},
      {"[::1", "/playlist", "", false, "http://127.0.0.1:8090"},
      {"h\xC3\xA9st", "/playlist", "", false, "http://127.0.0.1:8090"},
      {"bad/host", "http://box.lan:9000/playlist", "", false, "http://box.lan:9000"},
      {std::nullopt, "http://u@box.lan/playlist", "", false, "http://127.0.0.1:8090"},
  };
  for (const auto& c : cases) {
    mux::Headers h;
    // An absent header and an empty one are separate cases, so the header is added only when the
    // row has a value, even an empty one.
    if (c.host) h.add("host", *c.host);
    EXPECT_EQ(public_base_url(h, c.target, c.authority, c.tls, 8090), c.base)
        << c.host.value_or("<none>") << " " << c.target;
  }
}

class PlaylistRoutesTest : public StreamFixture {};

TEST_F(PlaylistRoutesTest, OneTorrentFromTheLibraryAndTheWholeLibrary) {
  // This engine reply stays in force for the rest of the test, so the playlist found later must
  // come from the stored record.
  fe::set_reply("get", {2, "torrent not held", {}});
  auto none = call("GET", "/playlist");
  EXPECT_EQ(none.status, 404u);
  EXPECT_EQ(none.body.bytes, R"({"error":"Torrent not found"})");

  // Unlike a single unknown torrent, an empty library is no error: it answers 200 with a bare
  // playlist.
  auto empty = call("GET", "/playlistall/all.m3u");
  EXPECT_EQ(empty.status, 200u);
  EXPECT_EQ(header(empty, "content-type"), "audio/x-mpegurl; charset=utf-8");
  EXPECT_EQ(empty.body.bytes, "#EXTM3U\n");

  TorrentRecord rec;
  rec.hash = kHash;
  rec.title = "Stored";
  rec.file_stats = {{1, "Stored/a.mkv", 5}};
  rec.timestamp = 100;
  ASSERT_TRUE(upsert_torrent_record(db_->db(), rec));
  // Both routes must produce this same entry. Its host comes from the request's Host header, and
  // the folder "Stored/" is dropped from the file name.
  const std::string entry = "#EXTINF:-1,Stored \xE2\x80\x94 a.mkv\nhttp://media.lan:8090/stream/a%2Emkv?link=" +
                            kHash + "&index=1&play\n";
  // When the hash is repeated the first value counts and the second is ignored.
  auto one = call("GET", "/playlist?hash=" + kHash + "&hash=ignored", {{"host", "media.lan:8090"}});
  EXPECT_EQ(one.status, 200u) << one.body.bytes;
  // The content type is expected to be the only header the handler sets, so an added one shows up
  // here.
  EXPECT_EQ(one.headers.size(), 1u);
  EXPECT_EQ(one.body.bytes, "#EXTM3U\n" + entry);

  auto all = call("GET", "/playlistall/all.m3u", {{"host", "media.lan:8090"}});
  EXPECT_EQ(all.body.bytes, "#EXTM3U\n" + entry);
  EXPECT_EQ(call("POST", "/playlist").status, 405u);
}

}  // namespace
}  // namespace corvanta::stream_test
