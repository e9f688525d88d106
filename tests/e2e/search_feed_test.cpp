// The server as a search endpoint: its Torznab feed of a hostile indexer
// answer is well-formed XML, a second server given the first one's feed as
// its indexer reads the same hits back, and indexer keys in hit links reach
// only the owner.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "e2e/e2e_world.hpp"
#include "search/indexer_fixture.hpp"
#include "support/canned_http_server.hpp"

namespace cv::e2e {
namespace {

const std::string kHash = "0123456789abcdef0123456789abcdef01234567";

bool xmllint_accepts(const std::filesystem::path& dir, const std::string& doc) {
  const auto path = dir / "feed.xml";
  std::ofstream(path, std::ios::binary) << doc;
  return std::system(("xmllint --noout '" + path.string() + "'").c_str()) == 0;
}

TEST(SearchFeedE2e, TorznabFeedIsWellFormedAndReadsBackAsASource) {
  // Jackett-style JSON with text XML must not carry as it is.
  const std::string results = R"({"Results":[
    {"Title":"Film \u0001\u001f & <Cut> \"q\" \ufffe end","MagnetUri":"magnet:?xt=urn:btih:)" + kHash +
                              R"(&dn=f&tr=http://t/a?x=1","Seeders":12,"Peers":3,"Size":4096},
    {"Title":"Other","Link":"http://dl.example/o.torrent","Seeders":2,"Size":10}]})";
  ts::CannedHttpServer indexer(
      {{"/api/v2.0/indexers/all/results?apikey=null&Query=film", {"200 OK", "Content-Type: application/json\r\n", results}}});

  ts::LoopbackRun first_run;
  first_run.env["CORVANTA_INDEXER_URL"] = indexer.url("");
  ts::ServerProcess first(server_binary(), first_run);
  ASSERT_TRUE(first.started()) << first.output();

  const auto feed = ts::http_get(first.base_url() + "/torznab/api?t=search&q=film");
  ASSERT_EQ(feed.status, 200) << feed.body;
  EXPECT_EQ(feed.header("content-type"), "application/rss+xml; charset=utf-8");
  EXPECT_TRUE(xmllint_accepts(first_run.dir(), feed.body)) << feed.body;
  EXPECT_NE(feed.body.find("Film  &amp; &lt;Cut&gt; &quot;q&quot;  end"), std::string::npos) << feed.body;

  ts::LoopbackRun second_run;
  second_run.env["CORVANTA_INDEXER_URL"] = first.base_url() + "/torznab/api";
  ts::ServerProcess second(server_binary(), second_run);
  ASSERT_TRUE(second.started()) << second.output();
  const auto back = ts::http_get(second.base_url() + "/torznab/search?query=film");
  ASSERT_EQ(back.status, 200) << back.body;
  const auto hits = nlohmann::json::parse(back.body, nullptr, false);
  ASSERT_TRUE(hits.is_array()) << back.body;
  ASSERT_EQ(hits.size(), 2u) << back.body;
  EXPECT_EQ(hits[0].value("Title", ""), "Film  & <Cut> \"q\"  end");
  EXPECT_EQ(hits[0].value("Magnet", ""), "magnet:?xt=urn:btih:" + kHash + "&dn=f&tr=http://t/a?x=1");
  EXPECT_EQ(hits[0].value("Hash", ""), kHash);
  EXPECT_EQ(hits[0].value("Seed", 0), 12);
  EXPECT_EQ(hits[0].value("Peer", 0), 3);
  EXPECT_EQ(hits[0].value("Size", 0), 4096);
  EXPECT_EQ(hits[1].value("Link", ""), "http://dl.example/o.torrent");
  EXPECT_EQ(hits[1].value("Size", 0), 10);
  EXPECT_EQ(indexer.requests(), 2);
}

TEST(SearchFeedE2e, IndexerKeysReachOnlyTheOwnerAndABlankedLinkIsAddedWithTheKey) {
  using corvanta::search_test::FixtureReply;
  const std::string key = "9f8e7d6c5b4a39281706f5e4d3c2b1a0";
  const std::string dl = "/dl/1/?jackett_apikey=" + key + "&file=Film";
  // A one-piece torrent of one byte: the engine takes it and finds no peers.
  const std::string torrent = "d4:infod6:lengthi1e4:name5:a.mkv12:piece lengthi16384e6:pieces20:" +
                              std::string(20, 'p') + "ee";
  std::string base;  // the indexer's own URL, set before any request
  corvanta::search_test::IndexerFixture indexer([&](const std::string& t) -> FixtureReply {
    if (t == "/api/v2.0/indexers/all/results?apikey=" + key + "&Query=film")
      return {200, "application/json",
              R"({"Results":[{"Title":"Film","Link":")" + base + dl + R"(","Seeders":4,"Size":1}]})"};
    if (t == dl) return {200, "application/x-bittorrent", torrent};
    return {403, "text/plain", "wrong key"};
  });
  base = indexer.url();

  ts::LoopbackRun run;
  run.env["CORVANTA_INDEXER_URL"] = base;
  run.env["CORVANTA_INDEXER_KEY"] = key;
  run.env["CORVANTA_USER"] = "admin";
  run.env["CORVANTA_PASS"] = "owner-pass";
  ts::ServerProcess server(server_binary(), run);
  ASSERT_TRUE(server.started()) << server.output();
  const std::string owner_auth = "Authorization: Basic YWRtaW46b3duZXItcGFzcw==";  // admin:owner-pass
  auto get = [&](const std::string& target, std::vector<std::string> headers) {
    ts::HttpRequest r;
    r.url = server.base_url() + target;
    r.headers = std::move(headers);
    return ts::http_request(r);
  };
  const auto status = get("/api/status", {owner_auth});
  ASSERT_EQ(status.status, 200) << status.body;
  const std::string token = json_of(status).value("viewerToken", "");
  ASSERT_FALSE(token.empty()) << status.body;

  const std::string searches[] = {"/torznab/search?query=film", "/torznab/api?t=search&q=film"};
  for (const std::string& target : searches) {
    const auto owner = get(target, {owner_auth});
    ASSERT_EQ(owner.status, 200) << target;
    EXPECT_NE(owner.body.find(dl.substr(0, dl.find('&'))), std::string::npos) << owner.body;
    // A viewer, and a web page elsewhere that the owner's browser opens.
    const ts::HttpResponse others[] = {get(target + "&token=" + token, {}),
                                       get(target, {owner_auth, "Origin: http://page.example"})};
    const std::string amp = target.starts_with("/torznab/api") ? "&amp;" : "&";
    for (const auto& other : others) {
      ASSERT_EQ(other.status, 200) << target << " " << other.body;
      EXPECT_NE(other.body.find("/dl/1/?jackett_apikey=" + amp + "file=Film"), std::string::npos) << other.body;
      EXPECT_EQ(other.body.find(key), std::string::npos) << other.body;
    }
  }
  const auto hits = json_of(get("/torznab/search?query=film&token=" + token, {}));
  ASSERT_TRUE(hits.is_array() && hits.size() == 1u) << hits.dump();
  const std::string blanked = hits[0].value("Link", "");
  EXPECT_EQ(blanked, base + "/dl/1/?jackett_apikey=&file=Film");

  // The viewer adds the link it got: the server fetches it with the key.
  ts::HttpRequest add;
  add.url = server.base_url() + "/torrents?token=" + token;
  add.method = "POST";
  add.body = nlohmann::json({{"action", "add"}, {"link", blanked}}).dump();
  add.content_type = "application/json";
  const auto added = ts::http_request(add);
  ASSERT_EQ(added.status, 200) << added.body;
  EXPECT_EQ(json_of(added).value("hash", "").size(), 40u) << added.body;
  const auto targets = indexer.targets();
  EXPECT_NE(std::find(targets.begin(), targets.end(), dl), targets.end());
  EXPECT_EQ(added.body.find(key), std::string::npos) << added.body;
}

}  // namespace
}  // namespace cv::e2e
