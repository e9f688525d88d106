/*
 * Feeds hand-written answers to the three parsers, two for JSON and one for XML, and checks the
 * hits that come out. The cases cover which outer shapes are accepted, which of several competing
 * fields wins, and when an item is dropped instead of failing the whole answer. The small
 * extractors for sizes, hashes, quality and dynamic range are also called directly. The last tests
 * hold the XML parser to refusing entity declarations and external document types, and both
 * formats to their item limit.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "search/parse.hpp"

namespace corvanta::search {
namespace {

const std::string kHashHex = "0123456789abcdef0123456789abcdef01234567";

// A failed parse is recorded but still yields an empty list, so callers that index into the hits
// assert the size first.
HitList ok_hits(Result<HitList, ParseFailed> r) {
  EXPECT_TRUE(r.ok());
  return r.ok() ? std::move(r).value() : HitList{};
}

TEST(SearchParse, OuterShapeDecidesTheFlavour) {
  EXPECT_TRUE(ok_hits(parse_jackett(R"({"Results": []})")).empty());
  EXPECT_TRUE(ok_hits(parse_prowlarr("[]")).empty());
  EXPECT_FALSE(parse_jackett("[]").ok());
  // The capitalised spelling is present, so its wrong type fails the answer even though the other
  // spelling holds an array.
  EXPECT_FALSE(parse_jackett(R"({"Results": {}, "results": []})").ok());
  EXPECT_FALSE(parse_prowlarr(R"({"Results": []})").ok());
  EXPECT_FALSE(parse_torznab(R"({"a":1})").ok());
  EXPECT_FALSE(parse_torznab("<root><item><title>x</title></item></root>").ok());
  // An accepted root with no items is an empty answer, not an error; the unknown root above fails
  // although it holds an item.
  EXPECT_TRUE(parse_torznab("<feed/>").ok());
  EXPECT_TRUE(parse_torznab("<caps></caps>").ok());
  EXPECT_FALSE(parse_torznab("<rss><channel>").ok());
  EXPECT_FALSE(parse_torznab("<rss>\xff</rss>").ok());
}

TEST(SearchParse, JackettFieldsAreReadLeniently) {
  const std::string body = R"({"Results": [
    {"Title": "  ", "title": "X", "Size": 0, "size": 100, "Seeders": "12", "Peers": 12.9,
     "MagnetUri": "magnet:?XT=URN:BTIH:0123456789ABCDEF0123456789ABCDEF01234567&xl=0&XL=1234",
     "info": {"quality": 1200, "videotype": " Dolby_Vision ", "sizeName": "1,46 GB",
              "voices": ["a", " a ", "", "b"]}},
    {"Title": "no link"},
    {"Title": "Y", "Link": "http://t/d?xt=urn:btih:)" + kHashHex + R"(", "Seeders": -3, "seeders": 4,
     "info": {"quality": "2160", "videotype": "HDR10+", "sizeName": "700 МБ"}},
    {"Title": "Z", "InfoHash": "AEBAGBAFAYDQQCIKBMGA2DQPCAIREEYU", "info": {"quality": 350, "sizeName": "5 PB"}},
    7
  ]})";
  HitList hits = ok_hits(parse_jackett(body));
  // The item with only a title and the bare number are dropped, and the rest keep their order. The
  // third has no link, but its hash is enough to keep it.
  ASSERT_EQ(hits.size(), 3u);
  // The first spelling is blank, so the other one is used.
  EXPECT_EQ(hits[0].title, "X");
  EXPECT_EQ(hits[0].infoHash, kHashHex);
  // The size named in the text, 1.46 times 1024 cubed, wins over the size field's 100 and the
  // magnet's xl of 1234. The comma is read as a decimal point.
  EXPECT_EQ(hits[0].size, static_cast<std::uint64_t>(std::llround(1.46 * 1073741824.0)));
  EXPECT_EQ(hits[0].seeders, 12u);
  // A fraction is cut, not rounded: 12.9 gives 12.
  EXPECT_EQ(hits[0].peers, 12u);
  // 1200 is brought down to the class 1080.
  EXPECT_EQ(hits[0].quality, 1080u);
  EXPECT_EQ(hits[0].dynamicRange, "DV");
  // Voices are trimmed, and then empty and repeated ones are left out.
  EXPECT_EQ(hits[0].voices, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(hits[1].infoHash, kHashHex);
  // A negative count is passed over for the other spelling.
  EXPECT_EQ(hits[1].seeders, 4u);
  EXPECT_EQ(hits[1].quality, 2160u);
  EXPECT_EQ(hits[1].dynamicRange, "HDR10");
  EXPECT_EQ(hits[1].size, 700u * 1048576u);
  // A 32-character hash comes out as 40 hex digits, the form in which the other hashes are given.
  EXPECT_EQ(hits[2].infoHash, "0102030405060708090a0b0c0d0e0f1011121314");
  EXPECT_EQ(hits[2].quality, std::nullopt);
  // PB is not a known unit, and with no other size given the result is 0.
  EXPECT_EQ(hits[2].size, 0u);
}

TEST(SearchParse, SmallExtractors) {
  // An xl of 0 counts as unknown, so the search goes on to the next one; the name is matched
  // without case.
  EXPECT_EQ(magnet_exact_length(std::string("magnet:?xl=0&XL=1234")), 1234u);
  EXPECT_EQ(magnet_exact_length(std::string("magnet:?xl=abc")), std::nullopt);
  EXPECT_EQ(magnet_exact_length(std::nullopt), std::nullopt);
  // A number without a unit is a count of bytes.
  EXPECT_EQ(size_from_name("12"), 12u);
  EXPECT_EQ(size_from_name("1.2.3 GB"), std::nullopt);
  EXPECT_EQ(size_from_name("GB"), std::nullopt);
  EXPECT_EQ(size_from_name("2 кб"), 2048u);
  // Too large for any class, so there is none; 350 in the test above is too small, while 380
  // passes.
  EXPECT_EQ(quality_class(5000), std::nullopt);
  EXPECT_EQ(quality_class(1080), 1080u);
  EXPECT_EQ(quality_class(380), 380u);
  EXPECT_EQ(dynamic_range_of("bt709"), std::nullopt);
  // The hash ends after its 40 digits, so the quote and letter behind it do no harm.
  EXPECT_EQ(extract_info_hash(std::string_view("urn:btih:" + kHashHex + "'x")), kHashHex);
}

TEST(SearchParse, VoicesKeepTheFirstSixteen) {
  std::string voices;
  // Builds twenty quoted names, v0 to v19, with a comma before each but the first; the sixteen
  // kept end with v15.
  for (int i = 0; i < 20; ++i) voices += (i ? "," : "") + std::string("\"v") + std::to_string(i) + "\"";
  auto hits = ok_hits(parse_jackett(R"({"results":[{"title":"t","link":"http://l","info":{"voices":[)" + voices +
                                    "]}}]}"));
  ASSERT_EQ(hits.size(), 1u);
  ASSERT_TRUE(hits[0].voices);
  EXPECT_EQ(hits[0].voices->size(), 16u);
  EXPECT_EQ(hits[0].voices->back(), "v15");
}

TEST(SearchParse, ProwlarrTakesAMagnetGuidAsLink) {
  auto hits = ok_hits(parse_prowlarr(R"([{"title":"A","guid":"magnet:?xt=urn:btih:)" + kHashHex +
                                     R"(","leechers":3,"indexer":"ix"},
      {"title":"B","guid":"http://web/page"}, {"Title":"C","downloadUrl":"http://d","size":"77"}])"));
  // B is dropped because its guid is a web page, and only a magnet guid serves as a link here.
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].link, "magnet:?xt=urn:btih:" + kHashHex);
  EXPECT_EQ(hits[0].infoHash, kHashHex);
  EXPECT_EQ(hits[0].peers, 3u);
  EXPECT_EQ(hits[0].tracker, "ix");
  EXPECT_EQ(hits[1].title, "C");
  EXPECT_EQ(hits[1].size, 77u);
}

TEST(SearchParse, TorznabItems) {
  const std::string body = R"(<?xml version="1.0"?>
<rss xmlns:torznab="http://torznab.com/schemas/2015/feed"><channel><title>outside</title>
<item><title> A &amp; B </title><enclosure url="magnet:?xt=urn:btih:)" + kHashHex + R"(&amp;xl=5" length="0"/>
  <link>http://dl/a.torrent</link><size>100</size><torznab:attr name="size" value="200"/>
  <torznab:attr name="Seeders" value="7"/><torznab:attr name="leechers" value="2"/><jackettindexer>J</jackettindexer></item>
<item><title>M</title><link>magnet:?xt=urn:btih:AAAA</link>
  <torznab:attr name="magneturl" value="magnet:?dn=m"/><torznab:attr name="size" value="0"/><size>42</size>
  <torznab:attr name="infohash" value=")" + kHashHex + R"("/></item>
<item/>
<item><title>no link</title></item>
<item><title><![CDATA[C <d>]]></title><guid>http://g/1</guid></item>
</channel></rss>)";
  HitList hits = ok_hits(parse_torznab(body));
  // The empty item and the one without a link are dropped, and the channel's own title is not
  // taken for a hit.
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].title, "A & B");
  // The magnet comes from the enclosure, with &amp; turned back into a plain ampersand.
  EXPECT_EQ(hits[0].magnet, "magnet:?xt=urn:btih:" + kHashHex + "&xl=5");
  EXPECT_EQ(hits[0].link, "http://dl/a.torrent");
  // The attribute's 200 wins over the size element's 100 and the magnet's xl of 5.
  EXPECT_EQ(hits[0].size, 200u);
  EXPECT_EQ(hits[0].seeders, 7u);
  EXPECT_EQ(hits[0].peers, 2u);
  EXPECT_EQ(hits[0].tracker, "J");
  // The magneturl attribute wins over the magnet in the link element.
  EXPECT_EQ(hits[1].magnet, "magnet:?dn=m");
  // An attribute of 0 does not count as a size, so the element's 42 is used.
  EXPECT_EQ(hits[1].size, 42u);
  EXPECT_EQ(hits[1].infoHash, kHashHex);
  EXPECT_EQ(hits[2].title, "C <d>");
  // With neither link nor enclosure, the guid becomes the link.
  EXPECT_EQ(hits[2].link, "http://g/1");
}

TEST(SearchParse, EntityDeclarationsAndExternalEntitiesAreRefused) {
  // In the first document each level repeats the one below ten times, so ten letters would grow to
  // 1000 in the title. The others point outside the document, to a local file or a loopback
  // address, through a general entity, an external document type and a parameter entity.
  const char* documents[] = {
      R"(<?xml version="1.0"?><!DOCTYPE rss [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;">
         <!ENTITY c "&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;">]><rss><item><title>&c;</title><link>http://x</link></item></rss>)",
      R"(<?xml version="1.0"?><!DOCTYPE rss [<!ENTITY e SYSTEM "file:///etc/passwd">]>
         <rss><item><title>&e;</title><link>http://x</link></item></rss>)",
      R"(<?xml version="1.0"?><!DOCTYPE rss SYSTEM "http://127.0.0.1:1/x.dtd"><rss><item><title>&e;</title></item></rss>)",
      R"(<?xml version="1.0"?><!DOCTYPE rss [<!ENTITY % p SYSTEM "http://127.0.0.1:1/p">%p;]><rss/>)",
  };
  for (const char* doc : documents) EXPECT_FALSE(parse_torznab(doc).ok()) << doc;
  // A document type without entities is only skipped.
  EXPECT_TRUE(parse_torznab("<!DOCTYPE rss><rss/>").ok());
}

TEST(SearchParse, TextAndItemsAreBounded) {
  const std::string long_title(kMaxElementText * 3, 'x');
  const std::string one = "<item><title>" + long_title + "</title><link>http://l</link></item>";
  auto hits = ok_hits(parse_torznab("<rss>" + one + "</rss>"));
  ASSERT_EQ(hits.size(), 1u);
  // Text over the limit is cut to it, and the item is kept.
  EXPECT_EQ(hits[0].title.size(), kMaxElementText);

  std::string many = "<rss>";
  // Goes 50 past the limit; the surplus items are dropped while the answer still parses.
  for (std::size_t i = 0; i < kMaxItemsPerAnswer + 50; ++i) many += "<item><title>t</title><link>http://l</link></item>";
  many += "</rss>";
  EXPECT_EQ(ok_hits(parse_torznab(many)).size(), kMaxItemsPerAnswer);
  std::string json = "[";
  for (std::size_t i = 0; i < kMaxItemsPerAnswer + 50; ++i) json += std::string(i ? "," : "") + R"({"title":"t","guid":"magnet:?x"})";
  EXPECT_EQ(ok_hits(parse_prowlarr(json + "]")).size(), kMaxItemsPerAnswer);
}

}  // namespace
}  // namespace corvanta::search
