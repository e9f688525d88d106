/*
 * Checks what happens to hits after parsing: merging and ranking them, then writing them out as
 * JSON or RSS. Merge tests build hits by hand and look at which duplicate survives, which fields
 * it takes from the other, and where the list is cut. Feed tests cover query reading and escaping,
 * then render hostile text as RSS, have the xmllint program check it, and parse it back to compare
 * the fields. The xmllint program must therefore be installed where these tests run.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "search/fanout.hpp"
#include "search/parse.hpp"
#include "search/torznab_feed.hpp"

namespace corvanta::search {
namespace {

const std::string kHash = "0123456789abcdef0123456789abcdef01234567";
// The same hash as kHash in upper case, to show that duplicates are found whatever the case.
const std::string kUpper = "0123456789ABCDEF0123456789ABCDEF01234567";

// Every hit gets a link made from its title, so a test that needs a hit without one has to reset
// it.
SearchReleaseHit hit(std::string title, std::uint64_t seeders, std::uint64_t size = 0) {
  SearchReleaseHit h;
  h.title = std::move(title);
  h.seeders = seeders;
  h.size = size;
  h.link = "http://l/" + h.title;
  return h;
}

TEST(SearchMerge, DuplicatesByInfoHashKeepTheBetterAndFillTheRest) {
  SearchReleaseHit five = hit("five", 5);
  five.infoHash = kUpper;
  five.magnet = "magnet:?xt=urn:btih:" + kHash;
  SearchReleaseHit nine = hit("nine", 9);
  nine.magnet.reset();
  nine.link = "http://t/?xt=urn:btih:" + kHash;  // its hash comes from the link
  // The newcomer wins with 9 seeders against 5, although the kept hit is the one with a magnet,
  // and then takes that magnet over. The hash comes out in lower case.
  auto merged = merge_hits({five, nine});
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].title, "nine");
  EXPECT_EQ(merged[0].seeders, 9u);
  EXPECT_EQ(merged[0].infoHash, kHash);
  EXPECT_EQ(merged[0].magnet, five.magnet);

  // A magnet wins over seeders: the newcomer takes the kept hit's link,
  // tracker and size, but keeps its own seeders.
  SearchReleaseHit kept = hit("kept", 20, 999);
  kept.infoHash = kHash;
  kept.tracker = "T";
  SearchReleaseHit newcomer = hit("new", 3);
  newcomer.link.reset();
  newcomer.magnet = "magnet:?xt=urn:btih:" + kHash;
  merged = merge_hits({kept, newcomer});
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].title, "new");
  EXPECT_EQ(merged[0].seeders, 3u);
  EXPECT_EQ(merged[0].link, "http://l/kept");
  EXPECT_EQ(merged[0].tracker, "T");
  EXPECT_EQ(merged[0].size, 999u);

  // No info-hash: never merged, even with equal titles.
  SearchReleaseHit a = hit("same", 1), b = hit("same", 1);
  EXPECT_EQ(merge_hits({a, b}).size(), 2u);
}

TEST(SearchMerge, RankingAndTheBound) {
  const std::uint64_t gb = 1000000000;
  // Seeders come first, then size, then title: a and b tie at 10 and the larger a leads, while c's
  // 4 GB don't lift it past them. The last two tie on seeders and size, and B precedes a because
  // titles compare by byte, capitals first. Both hits titled a stay, having no hash.
  auto ranked = merge_hits({hit("c", 3, 4 * gb), hit("b", 10, gb / 2), hit("a", 10, gb), hit("a", 1, 5),
                            hit("B", 1, 5)});
  std::vector<std::string> titles;
  for (const auto& h : ranked) titles.push_back(h.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"a", "b", "c", "B", "a"}));

  HitList many;
  // Seeders rise from 0 to 349 in input order, so the 200 kept, 349 down to 150, show that the cut
  // comes after the sort.
  for (int i = 0; i < 350; ++i) many.push_back(hit("t" + std::to_string(i), static_cast<std::uint64_t>(i)));
  auto cut = merge_hits(many);
  ASSERT_EQ(cut.size(), 200u);
  EXPECT_EQ(cut.front().seeders, 349u);
  EXPECT_EQ(cut.back().seeders, 150u);
}

TEST(SearchFeed, QueryEscapingAndJson) {
  // The last of a repeated parameter wins, an empty one is an empty string rather than absent, and
  // an unknown one is ignored.
  auto q = parse_torznab_query("query=a+b&query=last%21&q=&t=search&x=1");
  EXPECT_EQ(q.query, "last!");
  EXPECT_EQ(q.q, "");
  EXPECT_EQ(q.t, "search");
  EXPECT_EQ(q.source, std::nullopt);
  EXPECT_EQ(parse_torznab_query(std::nullopt).t, std::nullopt);

  EXPECT_EQ(xml_escape("a&<>\"'b"), "a&amp;&lt;&gt;&quot;&apos;b");
  // Length 12 takes in the literal's closing zero byte. It is dropped along with the control
  // characters, U+FFFE and the stray 0xff, none of which XML 1.0 allows; the tab and the two-byte
  // letter stay.
  EXPECT_EQ(xml_escape(std::string("x\x01\x0b\ty\xef\xbf\xbe\xff\xc3\xa9", 12)), "x\ty\xc3\xa9");
  // Pins the length of the fixed document, so an edit that changes it must update this number.
  EXPECT_EQ(torznab_caps_document().size(), 420u);

  SearchReleaseHit only_magnet = hit("m", 2, 3);
  only_magnet.link.reset();
  // With no link of its own, the hit is expected to show its magnet under Link as well.
  only_magnet.magnet = "magnet:?a";
  auto j = to_torznab_json_hit(only_magnet);
  EXPECT_EQ(j.dump(),
            R"({"Title":"m","Name":"m","Link":"magnet:?a","Magnet":"magnet:?a","Hash":"","Size":3,"Seed":2,)"
            R"("Peer":0,"Tracker":"","Categories":""})");
}

// xmllint's verdict on a document; false when it is not well-formed.
bool xmllint_accepts(const std::string& doc) {
  const auto path = std::filesystem::temp_directory_path() / ("cv-feed-" + std::to_string(::getpid()) + ".xml");
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // xmllint opens it.
  std::ofstream(path, std::ios::binary) << doc;
  // The shell also returns non-zero when xmllint cannot be found, which then reads as a document
  // that is not well-formed.
  const int rc = std::system(("xmllint --noout '" + path.string() + "' 2>/dev/null").c_str());
  std::filesystem::remove(path);
  return rc == 0;
}

TEST(SearchFeed, RssIsWellFormedAndReadsBack) {
  SearchReleaseHit hostile = hit("A & <B> \"q\" 'x' \x01\x1f end \xff", 7, 123);
  hostile.magnet = "magnet:?xt=urn:btih:" + kHash + "&dn=a&tr=http://t/?a=1&b=2";
  hostile.infoHash = kHash;
  SearchReleaseHit bare;
  bare.title = "hash only";
  bare.infoHash = "89abcdef0123456789abcdef0123456789abcdef";
  bare.peers = 4;
  const std::string rss = render_torznab_rss({hostile, bare, hit("plain", 1, 5)});
  EXPECT_TRUE(xmllint_accepts(rss)) << rss;
  EXPECT_NE(rss.find("&amp;dn=a&amp;tr="), std::string::npos);
  EXPECT_TRUE(xmllint_accepts(render_torznab_rss({})));

  auto back = parse_torznab(rss);
  ASSERT_TRUE(back.ok());
  ASSERT_EQ(back->size(), 3u);
  // The two control characters are gone but the spaces around them remain, hence the double space;
  // the space before the dropped 0xff is trimmed.
  EXPECT_EQ((*back)[0].title, "A & <B> \"q\" 'x'  end");
  EXPECT_EQ((*back)[0].magnet, hostile.magnet);
  EXPECT_EQ((*back)[0].infoHash, kHash);
  EXPECT_EQ((*back)[0].seeders, 7u);
  EXPECT_EQ((*back)[0].size, 123u);
  EXPECT_EQ((*back)[1].infoHash, bare.infoHash);
  EXPECT_EQ((*back)[1].link, std::nullopt);
  EXPECT_EQ((*back)[1].peers, 4u);
  EXPECT_EQ((*back)[2].link, "http://l/plain");
  // The info-hash-only item has no link, guid or enclosure lines.
  EXPECT_EQ(rss.find("<link>", rss.find("hash only")), rss.find("<link>http://l/plain"));
}

}  // namespace
}  // namespace corvanta::search
