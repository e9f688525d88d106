// The stream routes through their route table over the stand-in engine:
// statuses and headers by Range, HEAD, the query flags, "/play" checks and
// the client going away mid-body.
#include <utility>  // before Asio (g++ 12)

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "http/stream_test_support.hpp"

namespace corvanta::stream_test {
namespace {

class StreamRoutesTest : public StreamFixture {
 protected:
  void SetUp() override {
    // The base fixture goes first, so the file is set on an engine that is already prepared.
    StreamFixture::SetUp();
    fe::set_file(1000, "Film/Movie.MKV");
  }
  // The name in the path is only decoration for the player; the file is chosen by link and index.
  std::string stream_target() const { return "/stream/Movie.mkv?link=" + kHash + "&index=2&play"; }
};

TEST_F(StreamRoutesTest, RangeHeadersStatusesAndBodies) {
  // Each open first asks without a window; the route's own reaches the engine once that found no metadata.
  fe::metadata_only_with_wait(true);
  // The start given to the engine comes from the hint, and the bytes sent come from the parsed
  // range, so the two can differ: "bytes=100-50" opens at 100 yet sends the whole file from 0.
  // keep_tail is true whenever a readable header was present, even one that was then ignored. In
  // the non-ASCII row the literal is split because a hex escape would otherwise swallow the digit
  // 5.
  struct Case {
    std::optional<std::string> range;
    unsigned status;
    std::string content_range;  // "<none>" when absent
    std::uint64_t first, length;
    std::int64_t open_start;
    bool keep_tail;
  } cases[] = {
      {std::nullopt, 200, "<none>", 0, 1000, 0, false},
      {"bytes=0-", 206, "bytes 0-999/1000", 0, 1000, 0, true},
      {"bytes=10-19", 206, "bytes 10-19/1000", 10, 10, 10, true},
      {"bytes=100-50", 200, "<none>", 0, 1000, 100, true},
      {"bytes=-500", 206, "bytes 500-999/1000", 500, 500, -500, true},
      {"bytes=-5000", 206, "bytes 0-999/1000", 0, 1000, -5000, true},
      {"bytes=0-10,20-30", 200, "<none>", 0, 1000, 0, true},
      {"items=0-10", 200, "<none>", 0, 1000, 0, true},
      {"bytes=\xC3\xA9" "5-", 200, "<none>", 0, 1000, 0, false},  // not ASCII: absent
  };
  for (const auto& c : cases) {
    const std::string label = c.range.value_or("<none>");
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.range) headers.emplace_back("range", *c.range);
    auto resp = call("GET", stream_target(), headers);
    ASSERT_EQ(resp.status, c.status) << label << " " << resp.body.bytes;
    EXPECT_EQ(header(resp, "content-type"), "video/x-matroska") << label;
    EXPECT_EQ(header(resp, "x-content-type-options"), "nosniff") << label;
    EXPECT_EQ(header(resp, "content-security-policy"), "sandbox") << label;
    EXPECT_EQ(header(resp, "accept-ranges"), "bytes") << label;
    EXPECT_EQ(header(resp, "content-length"), std::to_string(c.length)) << label;
    EXPECT_EQ(header(resp, "content-range"), c.content_range) << label;
    EXPECT_EQ(resp.body.length, std::optional<std::uint64_t>(c.length)) << label;
    // A request can open the stream more than once, so the checks look at the last open, the one
    // that carries the route's own wait and start.
    const auto open = fe::counters().opens.back();
    EXPECT_EQ(open.link, kHash) << label;
    EXPECT_EQ(open.index, 2) << label;
    EXPECT_EQ(open.start, c.open_start) << label;
    EXPECT_EQ(open.keep_tail, c.keep_tail) << label;
    EXPECT_EQ(open.wait_ms, 90000) << label;
    EXPECT_TRUE(open.with_cancel) << label;
    // Draining comes last because it consumes the body; the headers and the declared length are
    // checked before any byte is read.
    auto got = drain(resp);
    EXPECT_FALSE(got.failed) << label << " " << got.error;
    EXPECT_EQ(got.bytes, file_bytes(c.first, c.length)) << label;
  }
}

TEST_F(StreamRoutesTest, RangeBeyondTheEndIs416WithOnlyItsOwnHeaders) {
  for (const char* range : {"bytes=1000-", "bytes=-0"}) {
    auto resp = call("GET", stream_target(), {{"range", range}});
    EXPECT_EQ(resp.status, 416u) << range;
    // With nothing to send, the answer gives only the total size after the star, which tells the
    // client what range would fit.
    EXPECT_EQ(header(resp, "content-range"), "bytes */1000") << range;
    EXPECT_EQ(header(resp, "content-type"), "text/plain; charset=utf-8") << range;
    EXPECT_EQ(header(resp, "accept-ranges"), "<none>") << range;
    EXPECT_EQ(resp.body.bytes, "invalid range\n") << range;
    EXPECT_FALSE(resp.body.producer) << range;
  }
  // The size is known only after opening, so each of the two refused requests had opened a stream
  // and must also have closed it.
  EXPECT_EQ(fe::counters().close_calls, 2);
}

TEST_F(StreamRoutesTest, HeadAnswersTheHeadersAndClosesTheStreamAtOnce) {
  // This response is kept to the end of the test on purpose: its body owns an open stream, and
  // releasing it early would change the close count checked below.
  auto get = call("GET", stream_target(), {{"range", "bytes=-500"}});
  auto head = call("HEAD", stream_target(), {{"range", "bytes=-500"}});
  EXPECT_EQ(head.status, 206u);
  // Every GET header is looked up in the HEAD answer; together with the equal header counts this
  // also rules out extra ones.
  for (const auto& f : get.headers) EXPECT_EQ(header(head, f.name), f.value) << f.name;
  EXPECT_EQ(head.headers.size(), get.headers.size());
  EXPECT_FALSE(head.body.producer);
  EXPECT_TRUE(head.body.bytes.empty());
  // The GET's body still holds its stream; the HEAD's is closed already.
  EXPECT_EQ(fe::counters().close_calls, 1);
}

TEST_F(StreamRoutesTest, FileWithoutExtensionOrNegativeSize) {
  // A negative size is treated as an empty file: status 200, length 0 and no bytes, instead of
  // wrapping to a huge unsigned length.
  fe::set_file(-1, "Film/README");
  auto resp = call("GET", stream_target());
  EXPECT_EQ(resp.status, 200u);
  // The requested path ends in Movie.mkv, yet the type is the generic one, since it is taken from
  // the engine's file name.
  EXPECT_EQ(header(resp, "content-type"), "application/octet-stream");
  EXPECT_EQ(header(resp, "content-length"), "0");
  EXPECT_TRUE(drain(resp).bytes.empty());
}

TEST_F(StreamRoutesTest, ErrorsOfTheQueryThePlayPathAndTheEngine) {
  // A blank link counts as missing, and a repeated one is refused instead of picking a value. File
  // indexes start at 1 and must fit in 32 bits, so 0 and 4294967296 (2 to the power 32) both fail.
  struct Case {
    std::string target;
    unsigned status;
    std::string body;
  } cases[] = {
      {"/stream?index=1&play", 400, R"({"error":"Missing link query parameter"})"},
      {"/stream?link=%20&play", 400, R"({"error":"Missing link query parameter"})"},
      {"/stream?link=a&link=b", 400, R"({"error":"Query parameter 'link' must appear at most once"})"},
      {"/stream?link=not-a-hash&play", 400, R"({"error":"Invalid torrent link or infohash"})"},
      {"/play/xyz/1", 404, R"({"error":"Invalid torrent hash"})"},
      {"/play/" + kHash + "/0", 404, R"({"error":"Invalid file index"})"},
      {"/play/" + kHash + "/4294967296", 404, R"({"error":"Invalid file index"})"},
  };
  for (const auto& c : cases) {
    auto resp = call("GET", c.target);
    EXPECT_EQ(resp.status, c.status) << c.target;
    EXPECT_EQ(resp.body.bytes, c.body) << c.target;
    EXPECT_EQ(header(resp, "content-type"), "application/json; charset=utf-8") << c.target;
  }
  // An index that is no number at all gives 400, where a number out of range gave 404.
  auto not_number = call("GET", "/play/" + kHash + "/two");
  EXPECT_EQ(not_number.status, 400u);
  // All the refusals above must happen before the engine is asked to open anything.
  EXPECT_TRUE(fe::counters().opens.empty());

  // Engine code 2 turns into 404 with the engine's message passed on, and code 3, used here for
  // the metadata wait running out, into 504.
  fe::set_reply("open", {2, "no such file in the torrent", {}});
  auto missing = call("GET", stream_target());
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.body.bytes, R"({"error":"no such file in the torrent"})");
  fe::set_reply("open", {3, "no metadata within wait window", {}});
  EXPECT_EQ(call("GET", stream_target()).status, 504u);
}

TEST_F(StreamRoutesTest, PlayStreamsTheFileOfItsPath) {
  // Upper-case hex is the same hash in canonical lower case.
  auto resp = call("POST", "/play/" + kHash.substr(0, 20) + "ABCDEF0123456789ABCD/3");
  ASSERT_EQ(resp.status, 200u) << resp.body.bytes;
  const auto open = fe::counters().opens.back();
  // Twenty characters of the usual hash plus twenty upper-case hex digits make a full 40-digit
  // hash, which reaches the engine in lower case.
  EXPECT_EQ(open.link, kHash.substr(0, 20) + "abcdef0123456789abcd");
  EXPECT_EQ(open.index, 3);
  EXPECT_EQ(drain(resp).bytes, file_bytes(0, 1000));
}

TEST_F(StreamRoutesTest, StatPreloadAndM3uFlags) {
  fe::set_reply("get", {0, {}, status_json(R"([{"id":1,"path":"Film/Movie.MKV","length":1000}])")});
  const std::string q = "/stream?link=" + kHash + "&index=1";

  // preload combines with stat: the answer is the status JSON, and a warm-up job is registered
  // alongside it.
  auto stat = call("GET", q + "&stat&preload");
  ASSERT_EQ(stat.status, 200u) << stat.body.bytes;
  EXPECT_EQ(header(stat, "content-type"), "application/json");
  EXPECT_NE(stat.body.bytes.find("\"hash\":\"" + kHash + "\""), std::string::npos);
  EXPECT_EQ(app_->ops->prewarm->entries(), 1u);

  // stat wins over m3u.
  auto both = call("GET", q + "&stat&m3u");
  EXPECT_EQ(header(both, "content-type"), "application/json");

  auto m3u = call("GET", q + "&m3u", {{"host", "media.lan:8090"}});
  ASSERT_EQ(m3u.status, 200u);
  EXPECT_EQ(header(m3u, "content-type"), "audio/x-mpegurl; charset=utf-8");
  EXPECT_EQ(m3u.body.bytes, "#EXTM3U\n#EXTINF:-1,Film \xE2\x80\x94 Movie.MKV\nhttp://media.lan:8090/stream/Movie%2EMKV?link=" +
                                kHash + "&index=1&play\n");

  // A seek stops the warm-up jobs of the hash.
  auto seek = call("GET", q + "&play", {{"range", "bytes=10-"}});
  EXPECT_EQ(seek.status, 206u);
  EXPECT_EQ(app_->ops->prewarm->entries(), 0u);

  const auto opens_before = fe::counters().opens.size();
  // Without play, preload answers JSON, and it registers a job again after the seek cleared the
  // last one. Adding play, as below, turns the answer into the file itself.
  auto warm = call("GET", q + "&preload");
  EXPECT_EQ(header(warm, "content-type"), "application/json");
  EXPECT_EQ(app_->ops->prewarm->entries(), 1u);
  auto play = call("GET", q + "&preload&play");
  EXPECT_EQ(header(play, "content-type"), "video/x-matroska");
  EXPECT_TRUE(play.body.producer);
  EXPECT_GT(fe::counters().opens.size(), opens_before);

  // Forty f's are a well-formed hash, so the request passes validation and fails only because the
  // torrent is found nowhere.
  fe::set_reply("get", {2, "torrent not held", {}});
  auto unknown = call("GET", "/stream?link=" + std::string(40, 'f') + "&stat");
  EXPECT_EQ(unknown.status, 404u);
  EXPECT_EQ(unknown.body.bytes, R"({"error":"Torrent not found"})");
}

TEST_F(StreamRoutesTest, ClientGoneMidBodyCancelsTheEngineWait) {
  auto resp = call("GET", stream_target());
  ASSERT_TRUE(resp.body.producer);
  // A second reference to the producer is taken so the test can call it directly, as a session
  // would.
  auto producer = resp.body.producer;
  fe::hold(fe::Hold::reads, true);
  mux::CancelSignal gone;
  // The read is held inside the engine, so it is started without waiting; run would block here and
  // the cancel below would never be reached.
  auto pending = rt_.start(producer->next(gone));
  // Cancelling only after the read is inside the engine makes sure an ongoing wait is interrupted,
  // not a read that has yet to begin.
  ASSERT_TRUE(fe::wait_for([](const fe::Counters& c) { return c.reads_inside == 1; }));
  gone.cancel();
  EXPECT_FALSE(pending.get().ok());
  // The response and the local pointer both own the producer, so both are dropped before the
  // single close is awaited.
  resp = {};
  producer.reset();
  EXPECT_TRUE(fe::wait_for([](const fe::Counters& c) { return c.close_calls == 1; }));
}

}  // namespace
}  // namespace corvanta::stream_test
