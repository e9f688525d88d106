// The shared text helpers: hex, base64 in both alphabets, ASCII trimming.
#include <gtest/gtest.h>

#include <vector>

#include "lib/base64.hpp"
#include "lib/hex.hpp"
#include "lib/white_space.hpp"

namespace corvanta {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

TEST(LibCodec, Base64VectorsRoundTripAndStrictDecoding) {
  // RFC 4648 section 10.
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (auto [plain, coded] : vectors) {
    EXPECT_EQ(base64_encode(bytes_of(plain)), coded);
    EXPECT_EQ(base64_decode(coded), std::optional<std::string>(plain));
  }
  // The 24 bits split into the six-bit values 62, 63, 63, 62, so this input uses just the two
  // characters in which the alphabets differ.
  const std::vector<std::uint8_t> high = {0xfb, 0xff, 0xfe};
  EXPECT_EQ(base64_encode(high), "+//+");
  EXPECT_EQ(base64url_unpadded(high), "-__-");
  // Sixteen bits give 62, 63 and, after two zero bits are added, 60, which is the character 8; no
  // padding follows.
  EXPECT_EQ(base64url_unpadded(std::vector<std::uint8_t>{0xfb, 0xff}), "-_8");
  // Refused in turn: absent or short padding, leftover bits that are not zero, a lone character,
  // text after padding, the URL alphabet, and a line break.
  for (const char* bad : {"Zg", "Zg=", "Zh==", "Z===", "Zg==Zg==", "-__-", "Zm9v\n"})
    EXPECT_FALSE(base64_decode(bad)) << bad;
}

TEST(LibCodec, HexAndTrim) {
  EXPECT_EQ(hex_lower(std::vector<std::uint8_t>{0x00, 0x0f, 0xa5, 0xff}), "000fa5ff");
  EXPECT_EQ(hex_digit_value('7'), 7);
  EXPECT_EQ(hex_digit_value('c'), 12);
  EXPECT_EQ(hex_digit_value('F'), 15);
  EXPECT_EQ(hex_digit_value('g'), -1);
  EXPECT_EQ(trim_ascii(" \t\r\n a b \f\v"), "a b");
  EXPECT_EQ(trim_ascii(" \t\r\n"), "");
  // This set holds blank and tab but not carriage return, so trimming stops at the leading \r and
  // the blank behind it stays.
  EXPECT_EQ(trim_ascii("\r a \t", kHttpOws), "\r a");
}

}  // namespace
}  // namespace corvanta
