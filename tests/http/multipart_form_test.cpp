// The multipart/form-data reader: boundaries from the Content-Type, parts in
// order, and malformed, truncated and hostile bodies.
#include <gtest/gtest.h>

#include "legacy_api/multipart_form.hpp"

namespace corvanta::legacy_api {
namespace {

// Parts read before a failure are kept, so a test can check both the error and what was delivered
// ahead of it.
struct Read {
  std::vector<std::pair<std::string, std::string>> parts;  // name (or "<none>") and content
  std::string error;  // empty when the body was read to its end
  // Stays 0 when the body is read to its end; it is set along with error.
  unsigned status = 0;
};

// next() has three outcomes: an error, a success holding nothing at the closing boundary, and a
// success holding a part. The loop ends on the first two. The default boundary is the one field()
// writes.
Read read_all(std::string_view body, std::string_view boundary = "XyZ", MultipartLimits limits = {}) {
  Read out;
  MultipartReader reader(body, boundary, limits);
  for (;;) {
    auto next = reader.next();
    if (!next) {
      out.error = next.error().message;
      out.status = next.error().status;
      // A reader that failed stays failed.
      auto again = reader.next();
      EXPECT_FALSE(again);
      return out;
    }
    if (!*next) return out;
    out.parts.emplace_back((*next)->name.value_or("<none>"), std::string((*next)->content));
  }
}

// Writes one complete part with the CRLF that leads into the next delimiter. The caller adds
// "--XyZ--" to finish the body, or leaves it off to cut the body short.
std::string field(const std::string& name, const std::string& content) {
  return "--XyZ\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + content + "\r\n";
}

// Media type and parameter name match in any letter case, while the boundary's own case is kept.
// The length limit is 70 characters, so 71 are refused. A trailing space, a character outside the
// permitted set such as "*", and an open quote are refused as well.
TEST(MultipartBoundary, FromTheContentType) {
  struct Case {
    std::string content_type;
    std::string boundary;  // empty: refused
  } cases[] = {
      {"multipart/form-data; boundary=XyZ", "XyZ"},
      {"Multipart/Form-Data ; charset=utf-8; BOUNDARY=\"a b'()+_,-./:=?\"", "a b'()+_,-./:=?"},
      {"multipart/form-data;boundary=----abc123", "----abc123"},
      {"multipart/form-data; boundary=" + std::string(70, 'b'), std::string(70, 'b')},
      {"multipart/form-data; boundary=" + std::string(71, 'b'), ""},
      {"multipart/form-data; boundary=\"ends \"", ""},
      {"multipart/form-data; boundary=\"\"", ""},
      {"multipart/form-data; boundary=a*b", ""},
      {"multipart/form-data; boundary=\"unterminated", ""},
      {"multipart/form-data", ""},
      {"multipart/form-data; charset=utf-8", ""},
      {"multipart/mixed; boundary=XyZ", ""},
      {"application/json", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto b = multipart_boundary(c.content_type);
    // An empty expectation can stand for a refusal because an empty boundary is itself refused, as
    // the case with two bare quotes shows.
    if (c.boundary.empty()) {
      ASSERT_FALSE(b) << c.content_type;
      EXPECT_EQ(b.error().status, 400) << c.content_type;
    } else {
      ASSERT_TRUE(b) << c.content_type << ": " << b.error().message;
      EXPECT_EQ(*b, c.boundary);
    }
  }
}

// Content runs up to a CRLF followed by the full delimiter, so "--XyY" or a cut "--Xy" inside
// stays content. The binary case gives its length, 7, because the text starts with a zero byte
// that would otherwise end it; the count takes in six characters and the literal's closing zero.
TEST(MultipartReader, ReadsWellFormedBodies) {
  using P = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string what, body;
    P parts;
  } cases[] = {
      {"two parts in order", field("title", "Film") + field("file", "d4:infod") + "--XyZ--\r\n",
       P{{"title", "Film"}, {"file", "d4:infod"}}},
      {"field order kept", field("b", "2") + field("a", "1") + field("b", "3") + "--XyZ--",
       P{{"b", "2"}, {"a", "1"}, {"b", "3"}}},
      {"preamble and epilogue", "ignored text\r\n" + field("a", "1") + "--XyZ--\r\nepilogue --XyZ",
       P{{"a", "1"}}},
      {"padding after a boundary", "--XyZ  \t\r\nContent-Disposition: form-data; name=a\r\n\r\nv\r\n--XyZ--",
       P{{"a", "v"}}},
      {"empty content", field("file", "") + "--XyZ--", P{{"file", ""}}},
      {"content holding CRLFs and near misses",
       field("data", "x\r\n--XyY\r\n-XyZ\r\n--Xy") + "--XyZ--", P{{"data", "x\r\n--XyY\r\n-XyZ\r\n--Xy"}}},
      {"binary content", field("file", std::string("\0\xff\r\r\n-", 7)) + "--XyZ--",
       P{{"file", std::string("\0\xff\r\r\n-", 7)}}},
      {"no disposition, other headers",
       "--XyZ\r\nContent-Type: text/plain\r\n\r\nv\r\n--XyZ--", P{{"<none>", "v"}}},
      {"not form-data", "--XyZ\r\nContent-Disposition: attachment; name=a\r\n\r\nv\r\n--XyZ--",
       P{{"<none>", "v"}}},
      {"quoted name with escapes and a filename",
       "--XyZ\r\ncontent-disposition: form-data; filename=\"a;b.torrent\"; name=\"fi\\\"le\"\r\n"
       "Content-Type: application/x-bittorrent\r\n\r\nbytes\r\n--XyZ--",
       P{{"fi\"le", "bytes"}}},
      {"no parts at all", "--XyZ--", P{}},
  };
  for (const auto& c : cases) {
    auto r = read_all(c.body);
    EXPECT_EQ(r.error, "") << c.what;
    // Compares names, contents and order together, so repeated names such as the two "b" fields
    // must both arrive and in their places.
    EXPECT_EQ(r.parts, c.parts) << c.what;
  }
}

TEST(MultipartReader, RefusesMalformedBodies) {
  // Has no line end, so that a case can add CRLF, a bare LF or nothing after it.
  const std::string disp = "Content-Disposition: form-data; name=\"a\"";
  // "--XyZW" starts with the real delimiter, so the reader takes it for a boundary and then
  // objects to the W where the CRLF belongs. That is why its error names the line end and not an
  // absent opening boundary.
  struct Case {
    std::string what, body, error;
    // Zero unless a case says otherwise. In "second part truncated" the first part is delivered
    // before the error turns up: the reader works part by part and does not check the whole body
    // in advance.
    std::size_t parts_before = 0;
  } cases[] = {
      {"empty body", "", "missing the opening boundary"},
      {"no boundary anywhere", "hello", "missing the opening boundary"},
      {"boundary without CRLF", "--XyZ" + disp + "\r\n\r\nv\r\n--XyZ--", "boundary line not ended by CRLF"},
      {"longer boundary", "--XyZW\r\n" + disp + "\r\n\r\nv\r\n--XyZ--", "boundary line not ended by CRLF"},
      {"truncated after boundary", "--XyZ", "truncated after a boundary"},
      {"headers cut off", "--XyZ\r\n" + disp, "truncated part headers"},
      {"headers without the blank line", "--XyZ\r\n" + disp + "\r\n", "truncated part headers"},
      {"header line without a colon", "--XyZ\r\nnonsense\r\n\r\nv\r\n--XyZ--", "part header without a name"},
      {"header name with a space", "--XyZ\r\nBad Name: x\r\n\r\nv\r\n--XyZ--", "part header without a name"},
      {"unterminated quote", "--XyZ\r\nContent-Disposition: form-data; name=\"a\r\n\r\nv\r\n--XyZ--",
       "invalid Content-Disposition"},
      {"missing closing boundary", "--XyZ\r\n" + disp + "\r\n\r\nvalue", "missing the closing boundary"},
      {"LF only line ends", "--XyZ\n" + disp + "\n\nv\n--XyZ--", "boundary line not ended by CRLF"},
      {"second part truncated", field("a", "1") + "--XyZ\r\n" + disp + "\r\n\r\nv", "missing the closing boundary", 1},
      {"header line too long", "--XyZ\r\nX-Long: " + std::string(9000, 'x') + "\r\n\r\nv\r\n--XyZ--",
       "part header line too long"},
  };
  for (const auto& c : cases) {
    auto r = read_all(c.body);
    // The reader puts the common prefix before its messages, so the table holds just the part that
    // differs.
    EXPECT_EQ(r.error, "Malformed multipart body: " + c.error) << c.what;
    EXPECT_EQ(r.status, 400u) << c.what;
    EXPECT_EQ(r.parts.size(), c.parts_before) << c.what;
  }
}

TEST(MultipartReader, BoundsHeadersAndParts) {
  std::string many_lines = "--XyZ\r\n";
  // 33 lines of 8 bytes make 264 bytes, far too few for the size limits, so it is the count of
  // lines that trips.
  for (int i = 0; i < 33; ++i) many_lines += "X-H: 1\r\n";
  many_lines += "\r\nv\r\n--XyZ--";
  EXPECT_EQ(read_all(many_lines).error, "Malformed multipart body: too many part header lines");

  std::string big_block = "--XyZ\r\n";
  // Three lines of 8007 bytes each pass the limit for a single line, but together they make 24021
  // bytes, which is too much for one header block.
  for (int i = 0; i < 3; ++i) big_block += "X-H: " + std::string(8000, 'h') + "\r\n";
  big_block += "\r\nv\r\n--XyZ--";
  EXPECT_EQ(read_all(big_block).error, "Malformed multipart body: part headers too long");

  std::string many_parts;
  // Four parts against a limit of three: the first three are still handed out, and the error comes
  // on asking for the fourth.
  for (int i = 0; i < 4; ++i) many_parts += field("p", "v");
  many_parts += "--XyZ--";
  MultipartLimits three;
  three.max_parts = 3;
  auto r = read_all(many_parts, "XyZ", three);
  EXPECT_EQ(r.error, "Malformed multipart body: too many parts");
  EXPECT_EQ(r.parts.size(), 3u);
  // The same body passes with the default limits, so the refusal above came from max_parts alone.
  EXPECT_EQ(read_all(many_parts).parts.size(), 4u);
}

TEST(MultipartReader, NearMissFloodEndsWithTheRightError) {
  // Every position starts a partial match of the delimiter: a naive search
  // would restart at each of them.
  const std::string boundary = std::string(69, 'a') + "b";
  std::string flood = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\n";
  // Matches the delimiter in all but its last character. One repeat is 74 bytes, so 8 MiB hold
  // more than 113000 of them.
  const std::string near = "\r\n--" + std::string(69, 'a') + "c";
  while (flood.size() < (8u << 20)) flood += near;
  auto r = read_all(flood, boundary);
  EXPECT_EQ(r.error, "Malformed multipart body: missing the closing boundary");
  // The same flood, now properly closed, must be read as one part: the near misses are content and
  // must not hide the real delimiter behind them.
  flood += "\r\n--" + boundary + "--";
  auto ok = read_all(flood, boundary);
  EXPECT_EQ(ok.error, "");
  ASSERT_EQ(ok.parts.size(), 1u);
  EXPECT_EQ(ok.parts[0].first, "file");
}

}  // namespace
}  // namespace corvanta::legacy_api
