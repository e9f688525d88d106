// The Range rules of the stream route and the content types by extension.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "http_stream/content_type.hpp"
#include "http_stream/range.hpp"

namespace corvanta::http_stream {
namespace {

using Outcome = RangeOutcome;

TEST(StreamRange, HintAndOutcomeTable) {
  // The hint is a signed 64-bit start, so larger parsed numbers are held at this bound in either
  // direction.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // Each header is read twice: the hint needs no file size, the outcome does. A suffix shows the
  // difference: "bytes=-500" hints -500 and, for 1000 bytes, resolves to 500-999. The flag is true
  // for any non-empty header, even one that cannot be parsed. Malformed, reversed, multiple or
  // unknown-unit ranges fall back to the full file, while a well-formed range with nothing to
  // give, such as "bytes=1000-" or "bytes=-0", is unsatisfiable. Ends past the file are clipped to
  // 999. The unit is accepted as "bytes" or "BYTES", but not "Bytes".
  struct Case {
    std::optional<std::string> header;
    std::uint64_t size;
    RangeStartHint hint;
    Outcome outcome;
  } cases[] = {
      {std::nullopt, 1000, {0, false}, Outcome::full()},
      {"", 1000, {0, false}, Outcome::full()},
      {"bytes=0-", 1000, {0, true}, Outcome::partial(0, 999)},
      {"BYTES=10-19", 1000, {10, true}, Outcome::partial(10, 19)},
      {"bytes=100-50", 1000, {100, true}, Outcome::full()},
      {"bytes=-500", 1000, {-500, true}, Outcome::partial(500, 999)},
      {"bytes=-5000", 1000, {-5000, true}, Outcome::partial(0, 999)},
      {"bytes=1000-", 1000, {1000, true}, Outcome::unsatisfiable()},
      {"bytes=999-", 1000, {999, true}, Outcome::partial(999, 999)},
      {"bytes=990-5000", 1000, {990, true}, Outcome::partial(990, 999)},
      {"bytes=0-10,20-30", 1000, {0, true}, Outcome::full()},
      {"items=0-10", 1000, {0, true}, Outcome::full()},
      {"Bytes=0-10", 1000, {0, true}, Outcome::full()},
      {"bytes=", 1000, {0, true}, Outcome::full()},
      {"bytes=5", 1000, {0, true}, Outcome::full()},
      {"bytes= 5 - 9 ", 1000, {5, true}, Outcome::partial(5, 9)},
      {"bytes=x-9", 1000, {0, true}, Outcome::full()},
      {"bytes=5-x", 1000, {5, true}, Outcome::full()},
      {"bytes=+5-9", 1000, {0, true}, Outcome::full()},
      {"bytes=-0", 1000, {0, true}, Outcome::unsatisfiable()},
      {"bytes=-", 1000, {0, true}, Outcome::full()},
      {"bytes=-x", 1000, {0, true}, Outcome::full()},
      {"bytes=-10", 0, {-10, true}, Outcome::unsatisfiable()},
      {"bytes=0-", 0, {0, true}, Outcome::unsatisfiable()},
      {"bytes=9223372036854775808-", 1000, {kMax, true}, Outcome::unsatisfiable()},
      {"bytes=-18446744073709551615", 1000, {-kMax, true}, Outcome::partial(0, 999)},
      {"bytes=18446744073709551616-", 1000, {0, true}, Outcome::full()},  // beyond 64 bits
  };
  for (const auto& c : cases) {
    // The view points into the table row, which outlives both calls. A missing header stays
    // nullopt, distinct from an empty one.
    std::optional<std::string_view> h;
    if (c.header) h = *c.header;
    const std::string label = c.header ? "'" + *c.header + "'" : "<none>";
    EXPECT_EQ(range_start_hint(h), c.hint) << label;
    // For an empty file even "bytes=0-" is unsatisfiable, because there is no first byte to send.
    EXPECT_EQ(parse_range(h, c.size), c.outcome) << label << " size " << c.size;
  }
}

TEST(StreamContentType, ExtensionTable) {
  // The type depends on what follows the last dot of the last path component, in any letter case,
  // with both slash and backslash as separators. So "a.tar.webm" is WebM, and "dir.mkv/file" has
  // no extension at all. A missing, empty or unlisted extension gets the generic binary type.
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {
      {"Film/Movie.MKV", "video/x-matroska"},
      {"a.mp4", "video/mp4"},
      {"a.M4V", "video/mp4"},
      {"a.avi", "video/x-msvideo"},
      {"a.ts", "video/mp2t"},
      {"a.m2ts", "video/mp2t"},
      {"a.webm", "video/webm"},
      {"a.mov", "video/quicktime"},
      {"a.mp3", "audio/mpeg"},
      {"a.flac", "audio/flac"},
      {"a.aac", "audio/aac"},
      {"a.ogg", "audio/ogg"},
      {"subs/a.srt", "text/plain; charset=utf-8"},
      {"a.vtt", "text/vtt; charset=utf-8"},
      {"a.avif", "image/avif"},
      {"a.css", "text/css; charset=utf-8"},
      {"a.gif", "image/gif"},
      {"a.jpeg", "image/jpeg"},
      {"a.JPG", "image/jpeg"},
      {"a.json", "application/json"},
      {"a.pdf", "application/pdf"},
      {"a.png", "image/png"},
      {"a.webp", "image/webp"},
      {"README", "application/octet-stream"},
      {"a.iso", "application/octet-stream"},
      {"a.", "application/octet-stream"},
      {"", "application/octet-stream"},
      {"dir.mkv/file", "application/octet-stream"},  // only the name counts
      {"dir.mkv\\file", "application/octet-stream"},
      {"C:\\x\\ep.mp4", "video/mp4"},
      {"a.tar.webm", "video/webm"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_type_for(c.path), c.type) << c.path;
}

}  // namespace
}  // namespace corvanta::http_stream
