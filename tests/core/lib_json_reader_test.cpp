// The one reader of outside JSON: its depth bound, its repeated-key check and
// that it answers as the library's own parse does otherwise.
#include <gtest/gtest.h>

#include <string>

#include "lib/json_reader.hpp"

namespace corvanta {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The innermost array is empty, so the depth equals the number of opening brackets.
std::string arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The number in the middle is not a level of its own; only the braces count.
std::string objects(std::size_t depth) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += "{\"a\":";
  return text + "1" + std::string(depth, '}');
}

// The bound counts arrays and objects together. An object around arrays(kJsonDepthMost - 1) lands
// exactly on it and reads, while one more array inside is refused. All three readers must agree on
// each text.
TEST(JsonReader, NestingUpToTheBoundReadsAndDeeperIsRefused) {
  const struct {
    std::string text;
    bool reads;
  } cases[] = {
      {arrays(kJsonDepthMost), true},
      {objects(kJsonDepthMost), true},
      {"{\"x\":" + arrays(kJsonDepthMost - 1) + "}", true},
      {arrays(kJsonDepthMost + 1), false},
      {objects(kJsonDepthMost + 1), false},
      {"{\"x\":" + arrays(kJsonDepthMost) + "}", false},
      {arrays(100000), false},
      {objects(100000), false},
      // Refused even when the text would not be JSON further on.
      {std::string(100000, '['), false},
  };
  for (const auto& c : cases) {
    // Cut short because some of these texts are 100000 characters and longer, which would swamp a
    // failure message.
    SCOPED_TRACE(c.text.substr(0, 80));
    auto lax = read_json(c.text);
    auto ordered = read_ordered_json(c.text);
    auto strict = read_strict_json(c.text);
    EXPECT_EQ(lax.ok(), c.reads);
    EXPECT_EQ(ordered.ok(), c.reads);
    EXPECT_EQ(strict.ok(), c.reads);
    if (c.reads) {
      EXPECT_EQ(*lax, json::parse(c.text));
      continue;
    }
    for (const JsonFailure* f : {&lax.error(), &ordered.error(), &strict.error()}) {
      // The fault has to be too_deep and not syntax, even for the unclosed brackets: the depth
      // check must stop the reading before the missing end is noticed.
      EXPECT_EQ(f->fault, JsonFault::too_deep);
      EXPECT_EQ(f->message, "nested deeper than 64 levels");
    }
  }
}

// The expected message is taken from json::parse while the test runs, so the table holds inputs
// only and stays right if the library words its errors differently.
TEST(JsonReader, SyntaxErrorsCarryTheParsersOwnMessage) {
  for (const char* text : {"", " ", "{", "{\"a\":", "[1,]", "{} {}", "nul", "\"\\x\"", "{\"a\" 1}", "1 2",
                           "\"\xff\"", "[1e999999]"}) {
    SCOPED_TRACE(text);
    std::string expected;
    try {
      const json parsed = json::parse(text);
      (void)parsed;
    } catch (const json::exception& e) {
      expected = e.what();
    }
    auto strict = read_strict_json(text);
    // Empty means that the library accepted the text, and then the strict reader has to accept it
    // as well.
    if (expected.empty()) {
      EXPECT_TRUE(strict);
      continue;
    }
    ASSERT_FALSE(strict);
    EXPECT_EQ(strict.error().fault, JsonFault::syntax);
    EXPECT_EQ(strict.error().message, expected);
    ASSERT_FALSE(read_json(text));
    EXPECT_EQ(read_json(text).error().message, expected);
  }
}

// Keys are compared within one object only. In the sixth case `a` appears at several levels
// without harm, and the fault comes from the innermost object, which has it twice. The last case
// is also broken JSON, but the repeat comes earlier in the text and is the fault reported.
TEST(JsonReader, ARepeatedKeyIsRefusedOnlyByTheStrictForm) {
  const struct {
    const char* text;
    const char* repeated;  // nullptr: reads
  } cases[] = {
      {R"({"a":1,"b":2})", nullptr},
      {R"({"a":1,"a":2})", "duplicate field `a`"},
      {R"({"x":{"k":1,"k":2}})", "duplicate field `k`"},
      {R"([{"k":1},{"k":2}])", nullptr},  // one key in each of two objects
      {R"({"k":{"k":{"k":1}}})", nullptr},
      {R"({"a":{"b":1},"b":{"a":1,"b":[{"a":1,"a":1}]}})", "duplicate field `a`"},
      // The first fault found wins: a repeat before broken text.
      {R"({"a":1,"a":2,)", "duplicate field `a`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto strict = read_strict_json(c.text);
    if (!c.repeated) {
      ASSERT_TRUE(strict) << strict.error().message;
      EXPECT_EQ(*strict, json::parse(c.text));
      continue;
    }
    ASSERT_FALSE(strict);
    EXPECT_EQ(strict.error().fault, JsonFault::repeated_key);
    EXPECT_EQ(strict.error().message, c.repeated);
  }
  // The lax forms keep the last value, the ordered one at the first place.
  EXPECT_EQ(*read_json(R"({"a":1,"b":0,"a":2})"), json::parse(R"({"a":2,"b":0})"));
  // Compared as text because the order matters here: z keeps its place ahead of b although its
  // value 2 came last.
  EXPECT_EQ(read_ordered_json(R"({"z":1,"b":0,"z":2})")->dump(), R"({"z":2,"b":0})");
}

TEST(JsonReader, ValuesAreThoseOfTheLibraryParse) {
  // Includes the largest unsigned and the smallest signed 64-bit integer, and a surrogate pair
  // that must join into one character.
  for (const char* text : {"null", "true", "-0", "18446744073709551615", "-9223372036854775808", "1.5e3",
                           R"("a\u00e9\ud83d\ude00")", R"({"z":[1,{"y":null}],"a":{}})", "[[],[[]],{}]",
                           " \t\n[1 , 2]\r\n"}) {
    SCOPED_TRACE(text);
    auto read = read_json(text);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, json::parse(text));
    // Comparing values is not enough, since the library holds 1 and 1.0 to be equal; the dumped
    // text also shows a change of number type.
    EXPECT_EQ(read->dump(), json::parse(text).dump());
    EXPECT_EQ(read_ordered_json(text)->dump(), ordered_json::parse(text).dump());
  }
}

}  // namespace
}  // namespace corvanta
