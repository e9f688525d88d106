// Info-hash text: hex, base32, magnet topics; everything else refused.
#include <gtest/gtest.h>

#include <string>

#include "auth/char_class.hpp"
#include "auth/infohash.hpp"

namespace corvanta::auth {
namespace {

// One hash in its three spellings (base32 of the same 20 bytes).
const std::string kHex = "c12fe1c06bba254a9dc9f519b335aa7c1367a88a";
const std::string kHexUpper = "C12FE1C06BBA254A9DC9F519B335AA7C1367A88A";
// 32 characters of 5 bits make 160 bits, the same 20 bytes that take 40 hex digits.
const std::string kBase32 = "YEX6DQDLXISUVHOJ6UM3GNNKPQJWPKEK";

// Blanks around the text are trimmed, then it must be exactly 40 hex digits or 32 base32
// characters, in either case; the result is lower-case hex. The base32 digits end at 7, so "1",
// "8" and the padding "=" are refused. The row with a blank inside still has 40 characters, so it
// fails for the blank and not for its length.
TEST(InfoHashTest, CanonicalForms) {
  const struct {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {kHex, kHex},
      {kHexUpper, kHex},
      {"  " + kHexUpper + "\t\n", kHex},
      {kBase32, kHex},
      {"yex6dqdlxisuvhoj6um3gnnkpqjwpkek", kHex},
      {" " + kBase32 + " ", kHex},
      {"0000000000000000000000000000000000000000", "0000000000000000000000000000000000000000"},
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "0000000000000000000000000000000000000000"},
      {"77777777777777777777777777777777", "ffffffffffffffffffffffffffffffffffffffff"},
      {kHex.substr(0, 39), std::nullopt},
      {kHex + "0", std::nullopt},
      {kHex.substr(0, 39) + "g", std::nullopt},
      {kBase32.substr(0, 31) + "1", std::nullopt},
      {kBase32.substr(0, 31) + "8", std::nullopt},
      {kBase32.substr(0, 31) + "=", std::nullopt},
      {kBase32.substr(0, 31), std::nullopt},
      {kBase32 + "A", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {kHex.substr(0, 20) + " " + kHex.substr(21), std::nullopt},
      {"magnet:?xt=urn:btih:" + kHex, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canonical_infohash(c.in), c.out) << c.in;
    // Both functions must accept and refuse the same texts.
    EXPECT_EQ(parse_infohash(c.in).has_value(), c.out.has_value()) << c.in;
  }
  auto bytes = parse_infohash(kBase32);
  ASSERT_TRUE(bytes);
  // Checks the bit order: "Y" is 11000 and "E" is 00100, so the first eight bits are 11000001, or
  // 0xc1. The last two characters end in 0x8a the same way.
  EXPECT_EQ((*bytes)[0], 0xc1);
  EXPECT_EQ((*bytes)[19], 0x8a);
  EXPECT_EQ(infohash_hex(*bytes), kHex);
}

// Unlike the function above, this one takes a bare hash or a magnet link. The scheme, "xt" and the
// "urn:btih:" prefix match in any case, and the hash ends at "&", "?", "#" or the end of the text.
// A topic that is too long is refused, not cut to 40 digits, and a bad first topic is not made up
// for by a good second one.
TEST(InfoHashTest, LinksAndMagnetTopics) {
  const struct {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {kHexUpper, kHex},
      {"magnet:?xt=urn:btih:" + kHex, kHex},
      {"MAGNET:?XT=URN:BTIH:" + kBase32 + "&dn=Some+Film&tr=udp%3A%2F%2Fx", kHex},
      {"magnet:?dn=x&xt=urn:btih:" + kHexUpper + "?more", kHex},
      {"magnet:?xt=Urn:BtIh:" + kHex + "#frag", kHex},
      {"  magnet:?xt=urn:btih:" + kHex + "  ", kHex},
      {"magnet:?dn=no+topic", std::nullopt},
      {"magnet:?xt=urn:btih:" + kHex.substr(0, 20), std::nullopt},
      {"magnet:?xt=urn:btih:" + kHex + "ab", std::nullopt},
      {"magnet:?xt=urn:btih:", std::nullopt},
      // Only the first topic counts.
      {"magnet:?xt=urn:btih:short&xt=urn:btih:" + kHex, std::nullopt},
      {"magnet:?xt=urn:btmh:1220" + kHex, std::nullopt},
      {"http://tracker.example/file.torrent", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(link_to_infohash(c.in), c.out) << c.in;
}

TEST(CharClassTest, ClassesAndPrefixes) {
  // Empty text passes each of these, so a caller that needs content has to test for it separately.
  EXPECT_TRUE(all_hex_digits("") && all_digits("") && all_base32_chars("") && all_domain_chars(""));
  EXPECT_FALSE(contains_non_alnum_lower(""));
  EXPECT_TRUE(all_hex_digits("09afAF"));
  EXPECT_FALSE(all_hex_digits("0g"));
  EXPECT_TRUE(all_domain_chars("a-1.b"));
  EXPECT_FALSE(all_domain_chars("A.b"));
  EXPECT_FALSE(all_domain_chars("a_b"));
  EXPECT_TRUE(all_base32_chars("AZaz27"));
  EXPECT_FALSE(all_base32_chars("A1"));
  EXPECT_FALSE(all_base32_chars("A8"));
  EXPECT_FALSE(all_digits("1\xd9\xa1"));  // a non-ASCII digit is no digit
  // Upper case counts as outside the class here, although the hex and base32 checks accept it.
  EXPECT_TRUE(contains_non_alnum_lower("abC"));
  EXPECT_TRUE(contains_non_alnum_lower("ab-"));
  EXPECT_FALSE(contains_non_alnum_lower("ab0z9"));

  EXPECT_TRUE(starts_with_ignore_case("BASIC xyz", "Basic "));
  EXPECT_FALSE(starts_with_ignore_case("Bas", "Basic "));
  EXPECT_EQ(strip_prefix_ignore_case("bearer tok", "Bearer "), std::optional<std::string_view>("tok"));
  // The blank belongs to the prefix, so a scheme name run together with its token does not match.
  EXPECT_EQ(strip_prefix_ignore_case("Bearertok", "Bearer "), std::nullopt);
  // "é" is two bytes; a prefix ending inside it does not match.
  EXPECT_FALSE(starts_with_ignore_case("\xc3\xa9", "\xc3"));
  EXPECT_TRUE(is_http_url("HTTP://x"));
  EXPECT_TRUE(is_http_url("hTTpS://x"));
  // The match starts at the first byte, with no trimming, and needs both slashes.
  EXPECT_FALSE(is_http_url(" http://x"));
  EXPECT_FALSE(is_http_url("magnet:?xt"));
  EXPECT_FALSE(is_http_url("http:/x"));
}

}  // namespace
}  // namespace corvanta::auth
