// "/stream" and "/play" of a running server, fed by a loopback seeder: whole
// bodies, byte ranges, ffprobe and ffmpeg over the stream URL, and a client
// that goes away mid-body.
#include <gtest/gtest.h>

#include <cmath>

#include "e2e/e2e_world.hpp"
#include "support/media_tools.hpp"
#include "support/seed_session.hpp"

namespace cv::e2e {
namespace {

// Fixture for the stream tests. The running server and the seeded files come from world(), which
// the tests share, so a test sees streams that earlier ones opened; only the base URL is kept per
// test.
class StreamE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal assertion in SetUp makes gtest skip the test body, so nothing asks for a server or
    // an item that failed to come up.
    ASSERT_TRUE(world().failure().empty()) << world().failure();
    base = world().server().base_url();
  }
  // File indices in these URLs count from 1: index 0 is refused in the play test below.
  std::string url_of(Item which) const { return stream_url(base, world().item(which).torrent.magnet, 1); }
  std::string base;
};

TEST_F(StreamE2e, WholeBodyEqualsTheFile) {
  struct Case {
    Item item;
    const char* content_type;
  };
  for (const Case c : {Case{Item::mp4, "video/mp4"}, Case{Item::mkv, "video/x-matroska"}}) {
    const auto& seeded = world().item(c.item);
    SCOPED_TRACE(seeded.torrent.name);
    const auto r = ts::http_get(url_of(c.item));
    // A transport error ends the whole test here, since status, headers and body mean nothing
    // without an answer.
    ASSERT_EQ(r.curl_code, 0) << r.error;
    EXPECT_EQ(r.status, 200) << r.body.substr(0, 200);
    EXPECT_EQ(r.header("content-type"), c.content_type);
    EXPECT_EQ(r.header("accept-ranges"), "bytes");
    EXPECT_EQ(r.header("content-length"), std::to_string(seeded.bytes.size()));
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
    EXPECT_EQ(r.header("content-security-policy"), "sandbox");
    EXPECT_FALSE(r.header("content-range"));
    // Compared as a bool because EXPECT_EQ would print both binary bodies on a mismatch.
    EXPECT_TRUE(r.body == seeded.bytes) << "body of " << r.body.size() << " bytes differs from the file";
  }
}

TEST_F(StreamE2e, RangesAnswerTheFileBytes) {
  const auto& file = world().item(Item::mp4).bytes;
  const auto size = static_cast<std::int64_t>(file.size());
  // The middle case below reads 4096 bytes from size / 2, which must end before the file does.
  // With 10001 bytes it ends at 5000 + 4095 = 9095.
  ASSERT_GT(size, 10000);
  const auto n = [](std::int64_t v) { return std::to_string(v); };
  struct Case {
    std::string range;
    long status;
    std::int64_t first, last;  // the bytes answered, for 206
  };
  // An end past the file is clamped to the last byte, and a suffix longer than the file means all
  // of it, still as 206. A start at or past the size, or a suffix of 0, cannot be met and gives
  // 416. Several ranges, a reversed range or an unknown unit are ignored, so the whole file comes
  // back as 200.
  const std::vector<Case> cases{
      {"bytes=0-99", 206, 0, 99},
      {"bytes=0-", 206, 0, size - 1},
      {"bytes=" + n(size / 2) + "-" + n(size / 2 + 4095), 206, size / 2, size / 2 + 4095},
      {"bytes=" + n(size / 3) + "-", 206, size / 3, size - 1},
      {"bytes=-500", 206, size - 500, size - 1},
      {"bytes=-" + n(size + 5000), 206, 0, size - 1},
      {"bytes=" + n(size - 1) + "-", 206, size - 1, size - 1},
      {"bytes=" + n(size - 1) + "-" + n(size - 1), 206, size - 1, size - 1},
      {"bytes=100-" + n(size + 100000), 206, 100, size - 1},
      {"bytes=" + n(size) + "-", 416, 0, 0},
      {"bytes=" + n(size + 10) + "-" + n(size + 20), 416, 0, 0},
      {"bytes=-0", 416, 0, 0},
      {"bytes=0-10,20-30", 200, 0, size - 1},
      {"bytes=100-50", 200, 0, size - 1},
      {"items=0-10", 200, 0, size - 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    const auto r = ts::http_get(url_of(Item::mp4), c.range);
    ASSERT_EQ(r.curl_code, 0) << r.error;
    ASSERT_EQ(r.status, c.status) << r.body.substr(0, 200);
    if (c.status == 416) {
      EXPECT_EQ(r.header("content-range"), "bytes */" + n(size));
      EXPECT_EQ(r.body, "invalid range\n");
      continue;
    }
    // Both ends are inclusive, so 0-99 is 100 bytes. The 200 cases carry 0 and size - 1, which
    // makes this the full size.
    const std::int64_t length = c.last - c.first + 1;
    EXPECT_EQ(r.header("content-length"), n(length));
    if (c.status == 206)
      EXPECT_EQ(r.header("content-range"), "bytes " + n(c.first) + "-" + n(c.last) + "/" + n(size));
    else
      EXPECT_FALSE(r.header("content-range"));
    EXPECT_TRUE(r.body == file.substr(static_cast<std::size_t>(c.first), static_cast<std::size_t>(length)))
        << "body of " << r.body.size() << " bytes differs from the file's";
  }
}

TEST_F(StreamE2e, HeadAnswersTheHeadersOfGetWithoutABody) {
  const auto& file = world().item(Item::mkv).bytes;
  // No range gives the 200 form and 10-19 the 206 form, whose length must be 10.
  const std::optional<std::string> ranges[] = {std::nullopt, "bytes=10-19"};
  for (const auto& range : ranges) {
    ts::HttpRequest head;
    head.url = url_of(Item::mkv);
    head.method = "HEAD";
    head.range = range;
    const auto h = ts::http_request(head);
    // The GET with the same URL and range is the reference. Content-range is absent from both
    // answers when no range was sent, and two absent headers compare equal.
    const auto g = ts::http_get(head.url, range);
    ASSERT_EQ(h.curl_code, 0) << h.error;
    EXPECT_EQ(h.status, g.status);
    EXPECT_TRUE(h.body.empty());
    for (const char* name : {"content-type", "content-length", "content-range", "accept-ranges"})
      EXPECT_EQ(h.header(name), g.header(name)) << name;
    EXPECT_EQ(g.header("content-length"), range ? "10" : std::to_string(file.size()));
  }
  // Nothing is left reading after HEAD requests.
  EXPECT_TRUE(ts::wait_until([&] { return health_readers(base) == 0; }, std::chrono::seconds(20)));
}

TEST_F(StreamE2e, PlayRouteServesTheFileByHash) {
  const auto& seeded = world().item(Item::mkv);
  // The torrent is held once a stream of it was asked for.
  ASSERT_EQ(ts::http_get(url_of(Item::mkv), std::string("bytes=0-0")).status, 206);
  const auto r = ts::http_get(base + "/play/" + seeded.torrent.info_hash + "/1", std::string("bytes=100-199"));
  ASSERT_EQ(r.curl_code, 0) << r.error;
  EXPECT_EQ(r.status, 206);
  EXPECT_TRUE(r.body == seeded.bytes.substr(100, 100));
  struct Bad {
    std::string path;
    std::string message;
  };
  // 4294967296 is 2^32, which would become 0 if cut to 32 bits, so it must be refused as a number
  // too large. Forty z's have the length of a hex SHA-1 hash but are not hex digits.
  for (const Bad& b : {Bad{"/play/" + seeded.torrent.info_hash + "/0", "Invalid file index"},
                       Bad{"/play/" + seeded.torrent.info_hash + "/4294967296", "Invalid file index"},
                       Bad{"/play/" + std::string(40, 'z') + "/1", "Invalid torrent hash"}}) {
    SCOPED_TRACE(b.path);
    const auto bad = ts::http_get(base + b.path);
    EXPECT_EQ(bad.status, 404);
    EXPECT_NE(bad.body.find(b.message), std::string::npos) << bad.body;
  }
  const auto missing = ts::http_get(base + "/stream?index=1&play");
  EXPECT_EQ(missing.status, 400);
  EXPECT_NE(missing.body.find("Missing link query parameter"), std::string::npos) << missing.body;
}

TEST_F(StreamE2e, FfprobeReportsDurationAndCodecsOverTheStream) {
  for (const Item item : {Item::mp4, Item::mkv}) {
    const auto& seeded = world().item(item);
    SCOPED_TRACE(seeded.torrent.name);
    // Probing the seeded file on disk gives the reference. The checks against h264, aac and 4
    // seconds make sure that reference is itself as expected, so two equally wrong probes cannot
    // pass.
    const auto local = ts::probe(seeded.local.string());
    ASSERT_TRUE(local);
    const auto remote = ts::probe(url_of(item));
    ASSERT_TRUE(remote) << "ffprobe failed on the stream URL";
    EXPECT_EQ(ts::codec_names(*remote), ts::codec_names(*local));
    EXPECT_EQ(ts::codec_names(*local), (std::vector<std::string>{"h264", "aac"}));
    EXPECT_NEAR(ts::duration_of(*remote), ts::duration_of(*local), 0.05);
    EXPECT_NEAR(ts::duration_of(*local), 4.0, 0.2);
  }
}

TEST_F(StreamE2e, FfmpegDecodesFromTheMiddleOfTheStream) {
  for (const Item item : {Item::mp4, Item::mkv}) {
    const auto& seeded = world().item(item);
    SCOPED_TRACE(seeded.torrent.name);
    const auto local = ts::decode_from(seeded.local.string(), 2.0, 1.0);
    ASSERT_TRUE(local.run.exited_zero()) << local.run.err;
    // Without a minimum count, two empty frame lists would compare equal and the test would prove
    // nothing.
    ASSERT_GE(local.frames.size(), 20u);
    const auto remote = ts::decode_from(url_of(item), 2.0, 1.0);
    ASSERT_TRUE(remote.run.exited_zero()) << remote.run.err;
    // Same pictures at the same times: the seek landed where it does on the file.
    EXPECT_EQ(remote.frames, local.frames);
  }
}

TEST_F(StreamE2e, AClientGoneMidBodyLeavesNoEngineStream) {
  const auto& seeded = world().item(Item::big);
  ts::HttpRequest request;
  request.url = url_of(Item::big);
  // Stays -1 if the callback never reaches its threshold, which then fails the check for at least
  // one reader.
  long readers_while_open = -1;
  // Past the first chunk the stream is surely open: look, then hang up.
  request.on_body = [&](const std::string& body) {
    // Returning true keeps the transfer going. At 1 MiB the reader count is taken while this
    // request is still open, and returning false then aborts it.
    if (body.size() < (1u << 20)) return true;
    readers_while_open = health_readers(base);
    return false;
  };
  const auto r = ts::http_request(request);
  ASSERT_TRUE(r.aborted) << r.error << " status " << r.status;
  EXPECT_EQ(r.status, 200);
  // How much arrives before the abort varies, so only the prefix of that length is compared.
  EXPECT_TRUE(r.body == seeded.bytes.substr(0, r.body.size()));
  EXPECT_GE(readers_while_open, 1);
  // The server notices a closed connection some time after the client has left, so the count is
  // polled rather than read once.
  EXPECT_TRUE(ts::wait_until([&] { return health_readers(base) == 0; }, std::chrono::seconds(30)))
      << "readers: " << health_readers(base);
}

}  // namespace
}  // namespace cv::e2e
