// The streamed file body: chunk sizes, one read at a time, sent chunks'
// memory reused, a short engine read as an error, the cancel flag when
// the client goes away, and each read's wait reported to a watch.
#include <utility>  // before Asio (g++ 12)

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <vector>

#include "app_state/probe_reads.hpp"
#include "ffi/engine_stream.hpp"
#include "http/stream_test_support.hpp"
#include "http_stream/stream_body.hpp"

namespace corvanta::stream_test {
namespace {

using http_stream::StreamBody;

class StreamBodyTest : public StreamFixture {
 protected:
  SharedStream open(std::int64_t size) {
    fe::set_file(size, "dir/file.mkv");
    auto s = rt_.run(open_engine_stream(app_->engine, kHash, 1, 0, false, 1000));
    EXPECT_TRUE(s) << (s ? "" : s.error().message);
    return s ? *s : nullptr;
  }
};

TEST_F(StreamBodyTest, ChunksOfHalfAMebibyteReadOneAtATimeOnDemand) {
  const std::int64_t size = 1300000;
  auto stream = open(size);
  ASSERT_TRUE(stream);
  auto body = std::make_shared<StreamBody>(stream, CancelGuard(new_cancel_flag()), 0, size);
  stream.reset();
  mux::CancelSignal gone;
  auto first = rt_.run(body->next(gone));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 524288u);
  // Nothing is read ahead of what was taken.
  EXPECT_EQ(fe::counters().read_offsets.size(), 1u);

  std::string all = *first;
  for (;;) {
    auto chunk = rt_.run(body->next(gone));
    ASSERT_TRUE(chunk) << chunk.error();
    if (chunk->empty()) break;
    all += *chunk;
  }
  EXPECT_EQ(all, file_bytes(0, size));
  const auto c = fe::counters();
  EXPECT_EQ(c.read_offsets, (std::vector<std::uint64_t>{0, 524288, 1048576}));
  EXPECT_EQ(c.max_reads_inside, 1);
  // The stream is released as soon as the last byte went out.
  EXPECT_EQ(c.close_calls, 1);
}

TEST_F(StreamBodyTest, HandedBackChunksCarryTheNextReadsWithExactBytes) {
  const std::int64_t size = 1300000;
  auto stream = open(size);
  ASSERT_TRUE(stream);
  StreamBody body(stream, CancelGuard(new_cancel_flag()), 0, size);
  stream.reset();
  mux::CancelSignal gone;
  std::string all;
  std::vector<const char*> buffers;
  for (;;) {
    auto chunk = rt_.run(body.next(gone));
    ASSERT_TRUE(chunk) << chunk.error();
    if (chunk->empty()) break;
    all += *chunk;
    buffers.push_back(chunk->data());
    // What a session does once the chunk is sent; the old bytes must not
    // show through a shorter next read.
    body.recycle(std::move(*chunk));
  }
  EXPECT_EQ(all, file_bytes(0, size));
  ASSERT_EQ(buffers.size(), 3u);
  EXPECT_EQ(buffers[1], buffers[0]);
  EXPECT_EQ(buffers[2], buffers[0]);
}

TEST_F(StreamBodyTest, EmptyReadBeforeThePromisedLengthIsAnError) {
  auto stream = open(1000);
  ASSERT_TRUE(stream);
  // Promises 200 bytes from 900, but the file ends after 100.
  StreamBody body(stream, CancelGuard(new_cancel_flag()), 900, 200);
  stream.reset();
  mux::CancelSignal gone;
  auto first = rt_.run(body.next(gone));
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, file_bytes(900, 100));
  auto second = rt_.run(body.next(gone));
  EXPECT_FALSE(second.ok());
  EXPECT_EQ(fe::counters().close_calls, 1);
}

TEST_F(StreamBodyTest, FailedReadEndsTheBodyWithTheEngineMessage) {
  auto stream = open(1000);
  ASSERT_TRUE(stream);
  fe::set_reply("read", {3, "stream read failed or timed out", {}});
  StreamBody body(stream, CancelGuard(new_cancel_flag()), 0, 1000);
  mux::CancelSignal gone;
  auto r = rt_.run(body.next(gone));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "stream read failed or timed out");
}

TEST_F(StreamBodyTest, RaisedFlagEndsTheBodyWithoutAnotherRead) {
  auto stream = open(1000);
  ASSERT_TRUE(stream);
  auto flag = new_cancel_flag();
  StreamBody body(stream, CancelGuard(flag), 0, 1000);
  mux::CancelSignal gone;
  flag->raise();
  auto r = rt_.run(body.next(gone));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  EXPECT_TRUE(fe::counters().read_offsets.empty());
}

TEST_F(StreamBodyTest, ClientGoneCancelsTheReadInsideTheEngine) {
  auto stream = open(1000);
  ASSERT_TRUE(stream);
  auto flag = new_cancel_flag();
  auto body = std::make_shared<StreamBody>(stream, CancelGuard(flag), 0, 1000);
  stream.reset();
  fe::hold(fe::Hold::reads, true);
  mux::CancelSignal gone;
  auto pending = rt_.start(body->next(gone));
  ASSERT_TRUE(fe::wait_for([](const fe::Counters& c) { return c.reads_inside == 1; }));
  EXPECT_FALSE(flag->raised());
  gone.cancel();
  // The held read sees the flag and ends as cancelled; nothing reaches the client.
  auto r = pending.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "stream read cancelled");
  EXPECT_TRUE(flag->raised());
  auto after = rt_.run(body->next(gone));
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->empty());
  EXPECT_EQ(fe::counters().read_offsets.size(), 1u);
  EXPECT_EQ(fe::counters().close_calls, 1);
}

TEST_F(StreamBodyTest, AWatchedBodyReportsEachReadWhileItWaitsForItsData) {
  auto stream = open(1000);
  ASSERT_TRUE(stream);
  auto reads = std::make_shared<decoder::ReadWatch>();
  auto body = std::make_shared<StreamBody>(stream, CancelGuard(new_cancel_flag()), 0, 1000, reads);
  stream.reset();
  // Asked as of a moment ahead, so no test time has to pass.
  const auto ahead = [] { return std::chrono::steady_clock::now() + std::chrono::seconds(5); };
  EXPECT_EQ(reads->stalled_for(ahead()), std::chrono::steady_clock::duration::zero()) << "before any read";
  fe::hold(fe::Hold::reads, true);
  mux::CancelSignal gone;
  auto pending = rt_.start(body->next(gone));
  ASSERT_TRUE(fe::wait_for([](const fe::Counters& c) { return c.reads_inside == 1; }));
  EXPECT_GE(reads->stalled_for(ahead()), std::chrono::seconds(5));
  fe::hold(fe::Hold::reads, false);
  auto r = pending.get();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->size(), 1000u);
  EXPECT_EQ(reads->stalled_for(ahead()), std::chrono::steady_clock::duration::zero()) << "once the read came back";
}

}  // namespace
}  // namespace corvanta::stream_test
