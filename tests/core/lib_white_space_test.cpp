// Trimming and UTF-8 repair of outside text.
#include <gtest/gtest.h>

#include "lib/ip_text.hpp"
#include "lib/white_space.hpp"

namespace corvanta {
namespace {

// Bytes that do not form a valid sequence count as content. They end the trimming and are kept, as
// in the case where only the blanks around \xff go.
TEST(WhiteSpaceTest, TrimsUnicodeBlanksOnly) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"  a b  ", "a b"},
      {"\xc2\xa0x\xe2\x80\x80", "x"},        // NBSP, EN QUAD
      {"\xe3\x80\x80x\xe2\x80\xa9", "x"},    // IDEOGRAPHIC SPACE, PARAGRAPH SEPARATOR
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},    // ZERO WIDTH SPACE is not white space
      {"\xa0x\xc2", "\xa0x\xc2"},            // broken sequences stay
      {" \xff ", "\xff"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.in), c.out) << c.in;
}

TEST(WhiteSpaceTest, Utf8ValidationAndRepair) {
  EXPECT_TRUE(is_valid_utf8("a\xc3\xa9\xf0\x9f\x8e\xac"));
  // In order: a byte UTF-8 never uses, an overlong form, a surrogate, a value above U+10FFFF, a
  // cut sequence, and a continuation byte on its own.
  const char* bad[] = {"\xff", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82", "\x80"};
  for (const char* b : bad) EXPECT_FALSE(is_valid_utf8(b)) << b;
  // The literal is split because b is a hex digit and would otherwise be read as part of the
  // escape.
  EXPECT_EQ(utf8_lossy("a\xff" "b"), "a\xef\xbf\xbd" "b");
  EXPECT_EQ(utf8_lossy("\xe2\x82" "x"), "\xef\xbf\xbd" "x");  // truncated sequence: one U+FFFD
  // 0xC0 can begin no valid sequence, so each of the two bytes is replaced separately, unlike the
  // cut sequence above.
  EXPECT_EQ(utf8_lossy("\xc0\xaf"), "\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(utf8_lossy("ok \xc3\xa9"), "ok \xc3\xa9");
  // Bytes outside ASCII pass unchanged, so the capital É stays a capital.
  EXPECT_EQ(ascii_lower("AbC\xc3\x89"), "abc\xc3\x89");
}

TEST(IpTextTest, StrictForms) {
  EXPECT_TRUE(parse_ipv4("192.168.1.5"));
  EXPECT_FALSE(parse_ipv4("192.168.01.5"));
  EXPECT_FALSE(parse_ipv4("192.168.1"));
  EXPECT_FALSE(parse_ipv4("256.1.1.1"));
  // The length of 8 takes in the NUL after the seven characters; the parser must see it and
  // refuse, not stop there.
  EXPECT_FALSE(parse_ipv4(std::string("1.2.3.4\0", 8)));
  EXPECT_TRUE(parse_ipv6("fe80::1"));
  EXPECT_TRUE(parse_ipv6("::ffff:10.0.0.1"));
  EXPECT_FALSE(parse_ipv6("fe80::1%eth0"));
  EXPECT_FALSE(parse_ipv6("[::1]"));
  EXPECT_FALSE(parse_ip_address("localhost"));
  // The text form is normalised: lower case, with the run of zero groups shortened to "::".
  EXPECT_EQ(parse_ip_address("2001:DB8:0:0::1")->text(), "2001:db8::1");
}

}  // namespace
}  // namespace corvanta
