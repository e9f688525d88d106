// The stream routes' query: link, index, flags, an ffprobe run's token and
// repeated parameters.
#include <gtest/gtest.h>

#include "auth/stream_query.hpp"
#include "lib/percent.hpp"

namespace corvanta::auth {
namespace {

// Checks how a raw query string becomes stream settings, and when it is refused instead. The
// builder's defaults are what an empty query yields, index 1 and every flag off, so a row spells
// out just what its query changes. Accepted queries are compared as whole structs, which also
// catches a field set by mistake. The later tests cover the error for repeated names, the path
// test and the splitting and decoding of pairs.
StreamQuery q(std::optional<std::string> link, std::uint32_t index = 1, bool play = false,
              bool preload = false, bool stat = false, bool m3u = false,
              std::optional<std::string> probe = std::nullopt) {
  return StreamQuery{std::move(link), index, play, preload, stat, m3u, std::move(probe)};
}

// Flags count by presence, so "play=false" and "play=0" turn play on. An unusable index falls back
// to 1 without an error: 4294967295 fits 32 bits, 4294967296 does not. The first index decides
// even when it is bad, so "index=x&index=5" gives 1 and not 5. A link that is blank after trimming
// counts as none, and names are case-sensitive.
TEST(StreamQueryTest, ParsesLinkIndexAndFlags) {
  const struct {
    const char* query;
    StreamQuery want;
  } cases[] = {
      {"", q(std::nullopt)},
      {"&&", q(std::nullopt)},
      {"link=abc", q("abc")},
      {"link=+abc%20", q("abc")},
      {"link=", q(std::nullopt)},
      {"link=%20", q(std::nullopt)},
      {"link", q(std::nullopt)},
      {"link=magnet%3A%3Fxt%3Durn%3Abtih%3AABC%26dn%3Dx", q("magnet:?xt=urn:btih:ABC&dn=x")},
      {"link=a+b", q("a b")},
      {"link=a=b", q("a=b")},
      {"link=%zz", q("%zz")},
      {"link=%ff", q("\xef\xbf\xbd")},  // ill-formed UTF-8 becomes U+FFFD
      {"index=0", q(std::nullopt)},
      {"index=-1", q(std::nullopt)},
      {"index=abc", q(std::nullopt)},
      {"index=4294967296", q(std::nullopt)},
      {"index=18446744073709551616", q(std::nullopt)},
      {"index=4294967295", q(std::nullopt, 4294967295u)},
      {"index=+7", q(std::nullopt, 7)},  // "+" decodes to a blank, then trimmed
      {"index=%207", q(std::nullopt, 7)},
      {"index= 7", q(std::nullopt, 7)},
      {"index=007", q(std::nullopt, 7)},
      {"index=2&index=5", q(std::nullopt, 2)},
      {"index=x&index=5", q(std::nullopt, 1)},
      {"index=&index=5", q(std::nullopt, 1)},
      {"play", q(std::nullopt, 1, true)},
      {"play=false", q(std::nullopt, 1, true)},
      {"play=0&preload&stat=&m3u=1", q(std::nullopt, 1, true, true, true, true)},
      {"PLAY&Link=x&INDEX=3", q(std::nullopt)},
      {"token=secret&link=h&index=3&m3u", q("h", 3, false, false, false, true)},
      {"%6cink=x", q("x")},  // names are decoded before comparing
      {"link=h&index=2&play&probe=0f1e", q("h", 2, true, false, false, false, "0f1e")},
      {"probe=a&probe=b", q(std::nullopt, 1, false, false, false, false, "a")},
  };
  for (const auto& c : cases) {
    auto r = parse_stream_query(c.query);
    // Stops here on an error, since the next line reads the value.
    ASSERT_TRUE(r.ok()) << c.query;
    EXPECT_EQ(*r, c.want) << c.query;
  }
}

// Repeats are counted on decoded names, so "li%6Ek" is a second link, and empty values count too.
// With both names repeated, the error names link, whose second copy comes first.
TEST(StreamQueryTest, RepeatedLinkOrTokenIsRefused) {
  const struct {
    const char* query;
    const char* name;
  } cases[] = {
      {"token=a&token=b", "token"},
      {"link=a&link=b", "link"},
      {"link=&link=", "link"},
      {"token=1&link=2&link=3&token=4", "link"},
      {"link=a&play&token=1&index=2&token=2", "token"},
      {"link=a&li%6Ek=b", "link"},
  };
  for (const auto& c : cases) {
    auto r = parse_stream_query(c.query);
    ASSERT_FALSE(r.ok()) << c.query;
    EXPECT_EQ(r.error().name, c.name);
    EXPECT_EQ(r.error().message(),
              std::string("Query parameter '") + c.name + "' must appear at most once");
  }
  // Other parameters may repeat; only link and token make the query fail.
  EXPECT_TRUE(parse_stream_query("play&play&index=1&index=2&stat&stat").ok());
}

TEST(StreamQueryTest, FindDuplicateParamAndStreamPaths) {
  EXPECT_EQ(find_duplicate_param("a=1&b=2&a=3", {"a", "b"}), std::optional<std::string>("a"));
  EXPECT_EQ(find_duplicate_param("a=1&b=2&c=3", {"a", "b"}), std::nullopt);
  // Names differ by case, so "A" and "a" are no repeat.
  EXPECT_EQ(find_duplicate_param("A=1&a=2", {"a"}), std::nullopt);

  // Either exactly "/stream" or something below "/stream/"; sharing the first letters is not
  // enough, as "/streams" and "/stream.m3u" show.
  EXPECT_TRUE(is_stream_path("/stream"));
  EXPECT_TRUE(is_stream_path("/stream/"));
  EXPECT_TRUE(is_stream_path("/stream/film.mkv"));
  EXPECT_FALSE(is_stream_path("/streams"));
  EXPECT_FALSE(is_stream_path("/Stream"));
  EXPECT_FALSE(is_stream_path("/stream.m3u"));
  EXPECT_FALSE(is_stream_path("stream"));
  EXPECT_FALSE(is_stream_path(""));
}

TEST(FormPairsTest, SplitsAndDecodes) {
  using P = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(form_pairs(""), P{});
  // Empty pieces between "&" are skipped, but a pair with an empty name is kept. Only the first
  // "=" splits, so "d=x=y" has the value "x=y".
  EXPECT_EQ(form_pairs("a=1&&b&=c&d=x=y"), (P{{"a", "1"}, {"b", ""}, {"", "c"}, {"d", "x=y"}}));
  // A "%2B" stays a plus while a bare "+" becomes a blank, so decoding must not turn the decoded
  // plus into a blank as well. The unfinished "%4" is left as it stands.
  EXPECT_EQ(form_pairs("a%2Bb=%41+%4"), (P{{"a+b", "A %4"}}));
  EXPECT_EQ(form_pairs("x=%"), (P{{"x", "%"}}));
  EXPECT_EQ(form_pairs("x=%C3%A9"), (P{{"x", "\xc3\xa9"}}));
  // With false the "+" is kept. The expected text needs its length of 4, as a plain literal would
  // end before the zero byte.
  EXPECT_EQ(percent_decode_bytes("a+b%00", false), std::string("a+b\0", 4));
}

}  // namespace
}  // namespace corvanta::auth
