// The server as a search endpoint: its Torznab feed of a hostile indexer
// answer is well-formed XML, and a second server given the first one's feed
// as its indexer reads the same hits back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "e2e/e2e_world.hpp"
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

}  // namespace
}  // namespace cv::e2e
