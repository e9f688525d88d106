/*
 * Drives engine calls, streams and shutdown against the fake engine and checks results, errors,
 * permit counts and the release of memory. A test runs an operation to its end with rt.run, or
 * starts it with rt.start and keeps a future. The concurrent tests share one pattern: set a hold
 * in the fake, start calls, wait until its counters show them inside, act, then let the hold go.
 * The fake's state is global to the process, so it has to be reset before a test, and no call may
 * still be running when the next test begins.
 */
#include <utility>  // before Asio (g++ 12)

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "async/blocking.hpp"
#include "async/timeout.hpp"
#include "async_harness.hpp"
#include "fake_engine/fake_engine.hpp"
#include "sample_hashes.hpp"
#include "ffi/engine_handle.hpp"
#include "ffi/engine_ops.hpp"
#include "ffi/engine_stream.hpp"

namespace corvanta {
namespace {

using namespace std::chrono_literals;
using corvanta::testing::count_of;
using corvanta::testing::eventually;
namespace fake = corvanta::fake_engine;

// Gives a test a started engine over a freshly reset fake. On the way out it checks that the
// strings and buffers the fake handed out were all given back, so a leak in the bridge fails the
// test that caused it.
class Bridge : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to come before start_engine: it clears the stop flag, replies, holds and counters that
    // an earlier test left behind.
    fake::reset();
    auto started = rt.run(start_engine(pool.get_executor(), "{}"));
    ASSERT_TRUE(started.ok());
    engine = std::move(started).value();
  }
  void TearDown() override {
    engine.reset();
    // The holds must be off before join(), or a pool thread held inside the fake could keep it
    // waiting for good.
    fake::hold(fake::Hold::calls, false);
    fake::hold(fake::Hold::opens, false);
    fake::hold(fake::Hold::reads, false);
    pool.join();
    // Read after the join, so that releases made on pool threads are already counted.
    auto c = fake::counters();
    EXPECT_EQ(c.strings_out, c.strings_freed) << "every engine string is released once";
    EXPECT_EQ(c.buffers_out, c.buffers_freed);
  }
  // Returns null when the open fails, with the failure already recorded, so callers check the
  // stream before they use it.
  SharedStream open(SharedCancelFlag cancel = nullptr) {
    auto s = rt.run(open_engine_stream(engine, "abc", 1, 0, false, 1000, cancel));
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().message);
    return s.ok() ? std::move(s).value() : nullptr;
  }

  corvanta::testing::Runtime rt{3};
  async::BlockingPool pool{64};
  SharedEngine engine;
};

// Gives several functions the same reply and expects the same error from the operations over them.
// The statuses 7 and -1 fold into kind 5 with HTTP 500, and a missing text becomes "unknown FFI
// error". Bytes that are not valid UTF-8 are replaced one by one: FF and FE each turn into EF BF
// BD, the encoding of U+FFFD.
TEST_F(Bridge, EngineStatusesBecomeFfiErrorsWithTheirHttpStatuses) {
  struct Case {
    std::int32_t status;
    std::optional<std::string> text;
    std::uint32_t kind;
    std::string message;
    std::uint16_t http;
  };
  const Case cases[] = {
      {1, "the link must be a magnet or a 40-character infohash", 1,
       "the link must be a magnet or a 40-character infohash", 400},
      {2, "torrent not held", 2, "torrent not held", 404},
      {3, "no metadata within wait window", 3, "no metadata within wait window", 504},
      {4, "metadata wait cancelled", 4, "metadata wait cancelled", 408},
      {5, "boom", 5, "boom", 500},
      {7, "odd", 5, "odd", 500},
      {-1, std::nullopt, 5, "unknown FFI error", 500},
      {2, std::nullopt, 2, "unknown FFI error", 404},
      {3, std::string("bad \xff\xfe text"), 3, "bad \xEF\xBF\xBD\xEF\xBF\xBD text", 504},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    fake::Reply reply{c.status, c.text, std::nullopt, false};
    for (const char* fn : {"get", "add", "remove", "export", "open", "read"})
      fake::set_reply(fn, reply);
    std::vector<Result<Unit, FfiError>> outcomes;
    // The operations return different value types; keeping just success or the error lets one
    // vector hold all the outcomes.
    auto keep = [&](auto r) {
      outcomes.push_back(r.ok() ? Result<Unit, FfiError>(Unit{})
                                : Result<Unit, FfiError>(err(r.error())));
    };
    keep(rt.run(get_engine_torrent(engine, "h", 0)));
    keep(rt.run(add_engine_link(engine, "magnet:?xt", "")));
    keep(rt.run(remove_engine_torrent(engine, "h")));
    keep(rt.run(export_engine_torrent(engine, "h")));
    // The fake sets a path even when an open fails, so the string balance in TearDown also covers
    // the release of that path.
    keep(rt.run(open_engine_stream(engine, "h", 1, 0, false, 0)));
    for (auto& o : outcomes) {
      ASSERT_FALSE(o.ok());
      EXPECT_EQ(o.error().kind, c.kind);
      EXPECT_EQ(o.error().message, c.message);
      EXPECT_EQ(ffi_http_status(o.error()), c.http);
      EXPECT_EQ(api_error_from_ffi(o.error()).status, c.http);
    }
  }
  EXPECT_EQ(engine->open_streams.load(), 0u) << "a failed open leaves no stream";
  EXPECT_EQ(engine->in_flight.load(), 0u);
}

TEST_F(Bridge, SuccessfulCallsParseTheirDocuments) {
  fake::set_reply("get", {0, std::nullopt, R"({"hash":"ab","title":"T","stat":3})", false});
  auto t = rt.run(get_engine_torrent(engine, "ab", 10));
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->hash, "ab");
  EXPECT_EQ(t->stat, 3);
  fake::set_reply("peers", {0, std::nullopt, R"([{"ip":"127.0.0.1","port":6881}])", false});
  auto peers = rt.run(export_engine_peers(engine, "ab"));
  ASSERT_TRUE(peers.ok());
  ASSERT_EQ(peers->size(), 1u);
  EXPECT_EQ((*peers)[0].port, 6881);
  // No reply is set for these functions, so those that return a document get the fake's default,
  // "{}" or "[]", which has to parse too.
  EXPECT_TRUE(rt.run(list_engine_torrents(engine)).ok());
  EXPECT_TRUE(rt.run(get_engine_stats(engine)).ok());
  EXPECT_TRUE(rt.run(update_engine_config(engine, "{}")).ok());
  EXPECT_TRUE(rt.run(set_engine_connections(engine, "ab", 5)).ok());
  EXPECT_TRUE(rt.run(connect_engine_peers(engine, "ab", "[]")).ok());
  EXPECT_TRUE(rt.run(add_engine_torrent_file(engine, {1, 2, 3}, "t")).ok());
  // Success without a text is the parser's error.
  fake::set_reply("get", {0, std::nullopt, std::nullopt, false});
  // Status 0 with a text that does not parse must still surface as an error, of kind 5, and not as
  // an empty list.
  fake::set_reply("list", {0, std::nullopt, std::string("not json"), false});
  auto bad = rt.run(list_engine_torrents(engine));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind, 5u);
}

TEST_F(Bridge, TextWithANulByteFailsBeforeAnyPermitOrEngineCall) {
  // The length is given explicitly because a literal would otherwise end at its NUL. Passed on as
  // a C string, this hash would be cut to "ab" and could name another torrent.
  auto r = rt.run(get_engine_torrent(engine, std::string("ab\0cd", 5), 0));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, 1u);
  EXPECT_EQ(r.error().message, "hash contains interior NUL byte");
  EXPECT_EQ(ffi_http_status(r.error()), 400);
  auto s = rt.run(open_engine_stream(engine, std::string("x\0", 2), 1, 0, false, 0));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message, "link_or_hash contains interior NUL byte");
  auto p = rt.run(connect_engine_peers(engine, "h", std::string("[\0]", 3)));
  EXPECT_EQ(p.error().message, "peers_json contains interior NUL byte");
  // The fake does not log a start, so the log is empty here although SetUp has started an engine.
  EXPECT_TRUE(fake::counters().call_log.empty());
  EXPECT_EQ(engine->call_permits()->available(), kEngineCallPermits);
}

TEST_F(Bridge, TorrentExportCopiesTheBufferAndReleasesItOnEveryPath) {
  // No export bytes are set yet: success with a null buffer gives an empty vector, not an error.
  auto none = rt.run(export_engine_torrent(engine, "h"));
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  fake::set_export(std::vector<std::uint8_t>{'d', '4', 'e'});
  auto some = rt.run(export_engine_torrent(engine, "h"));
  ASSERT_TRUE(some.ok());
  EXPECT_EQ(*some, (std::vector<std::uint8_t>{'d', '4', 'e'}));
  // The bytes set above stay in place, so the fake hands out a buffer together with this error.
  // The two frees expected below are one for the success and one for this failure.
  fake::set_reply("export", {5, "out of memory", std::nullopt, false});
  auto failed = rt.run(export_engine_torrent(engine, "h"));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "out of memory");
  EXPECT_EQ(fake::counters().buffers_freed, 2);
}

// Does without the fixture, whose SetUp needs a start that succeeds.
TEST(BridgeStart, FailedOrEmptyStartIsAnError) {
  fake::reset();
  corvanta::testing::Runtime rt;
  async::BlockingPool pool(2);
  fake::set_reply("start", {1, "invalid config_json", std::nullopt, false});
  auto bad = rt.run(start_engine(pool.get_executor(), "{"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind, 1u);
  EXPECT_EQ(bad.error().message, "invalid config_json");
  // The last field makes the fake report status 0 and still leave the engine pointer null, so the
  // status alone cannot decide success.
  fake::set_reply("start", {0, std::nullopt, std::nullopt, true});
  auto empty = rt.run(start_engine(pool.get_executor(), "{}"));
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message, "cv_engine_start returned null handle");
  auto nul = rt.run(start_engine(pool.get_executor(), std::string("{\0}", 3)));
  EXPECT_EQ(nul.error().message, "config_json contains interior NUL byte");
  pool.join();
}

TEST_F(Bridge, SixteenCallsFillTheCallPoolWhileStreamsStillProceed) {
  // This hold covers ordinary calls alone. A stream that stalled below would therefore point at
  // the bridge's permits and not at the fake.
  fake::hold(fake::Hold::calls, true);
  std::vector<std::future<Result<EngineTorrentStatus, FfiError>>> calls;
  // One call more than there are permits: 16 get inside and the 17th waits for a permit.
  for (int i = 0; i < 17; ++i) calls.push_back(rt.start(get_engine_torrent(engine, "h", 0)));
  ASSERT_TRUE(fake::wait_for([](const fake::Counters& c) { return c.calls_inside == 16; }));
  ASSERT_TRUE(eventually([&] { return engine->call_permits()->waiting() == 1; }));
  EXPECT_EQ(engine->in_flight.load(), 16u) << "the waiting call is not in flight yet";

  // The stream pool is apart from the call pool.
  auto stream = open();
  ASSERT_TRUE(stream);
  auto bytes = rt.run(read_engine_stream(stream, 0, 10));
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(bytes->size(), 10u);
  stream.reset();

  fake::hold(fake::Hold::calls, false);
  for (auto& c : calls) EXPECT_TRUE(c.get().ok());
  EXPECT_EQ(fake::counters().max_calls_inside, 16);
  // Polled, since a ready result does not show that the call has already given back its permit and
  // its place in the count.
  EXPECT_TRUE(eventually([&] { return engine_idle(*engine); }));
  EXPECT_EQ(engine->call_permits()->available(), kEngineCallPermits);
}

TEST_F(Bridge, MetadataWaitsFillTheirOwnPlacesWhileOrdinaryCallsProceed) {
  fake::hold_next("wait", static_cast<int>(kEngineWaitPermits));
  std::vector<std::future<Result<EngineTorrentStatus, FfiError>>> waits;
  for (std::size_t i = 0; i < kEngineWaitPermits; ++i) {
    // The hashes differ because waits for the same torrent are joined, and joined waits would not
    // fill the places.
    waits.push_back(rt.start(get_engine_torrent(engine, "h" + std::to_string(i), 60000)));
  }
  ASSERT_TRUE(fake::wait_for([](const fake::Counters& c) {
    return fake::held(c, "wait") == static_cast<int>(kEngineWaitPermits);
  }));
  EXPECT_EQ(engine->metadata_waits()->running(), kEngineWaitPermits);
  EXPECT_EQ(engine->call_permits()->available(), kEngineCallPermits) << "waits take no call permit";

  // Ordinary calls, a get without a wait among them, pass beside the waits.
  EXPECT_TRUE(rt.run(remove_engine_torrent(engine, "h")).ok());
  EXPECT_TRUE(rt.run(list_engine_torrents(engine)).ok());
  EXPECT_TRUE(rt.run(get_engine_torrent(engine, "h", 0)).ok());
  // A wait of one more torrent queues for a place, and once its window
  // passed there it reads the status without one.
  auto late = rt.run(get_engine_torrent(engine, "late", 50));
  EXPECT_TRUE(late.ok());
  EXPECT_EQ(engine->metadata_waits()->queued(), 0u) << "the late wait left the queue";
  // A wait of a torrent waited for already joins its wait.
  auto joined = rt.start(get_engine_torrent(engine, "h0", 60000));
  // One asker more than there are running waits: the new caller shares the wait for h0.
  ASSERT_TRUE(eventually([&] { return engine->metadata_waits()->askers() == kEngineWaitPermits + 1; }));
  for (auto& w : waits) EXPECT_EQ(w.wait_for(0s), std::future_status::timeout);
  // Neither the late nor the joined request entered the engine as a wait. The late one reads the
  // status with no wait, which the fake logs as "get".
  EXPECT_EQ(count_of(fake::counters().call_log, "wait"), static_cast<int>(kEngineWaitPermits));

  fake::release_held("wait");
  for (auto& w : waits) EXPECT_TRUE(w.get().ok());
  EXPECT_TRUE(joined.get().ok());
  EXPECT_TRUE(eventually([&] { return engine_idle(*engine); }));
  EXPECT_EQ(engine->metadata_waits()->running(), 0u);
  EXPECT_EQ(engine->call_permits()->available(), kEngineCallPermits);
}

TEST_F(Bridge, CleanShutdownStopsTheEngineOnceAndPrintsNothing) {
  ::testing::internal::CaptureStderr();
  bool clean = rt.run(shutdown_engine(engine));
  std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(clean);
  EXPECT_EQ(printed, "");
  auto c = fake::counters();
  EXPECT_EQ(c.begin_stop_calls, 1);
  EXPECT_EQ(c.stop_calls, 1);

  // After shutdown began: the pools are closed.
  auto late = rt.run(remove_engine_torrent(engine, "h"));
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().message, "FFI semaphore closed");
  EXPECT_EQ(ffi_http_status(late.error()), 500);

  ::testing::internal::CaptureStderr();
  // A second shutdown returns false and prints the message with the default limit, which appears
  // here as 3s.
  EXPECT_FALSE(rt.run(shutdown_engine(engine)));
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("engine calls still running after 3s"),
            std::string::npos);
  engine.reset();
  EXPECT_EQ(fake::counters().stop_calls, 1) << "the last release does not stop it again";
}

TEST_F(Bridge, EnterAfterStoppingFailsAndCountsNothing) {
  // Set by hand, without a shutdown, so that the permits stay open and the refusal comes from
  // enter_engine_call itself.
  engine->stopping = true;
  auto g = enter_engine_call(engine);
  ASSERT_FALSE(g.ok());
  EXPECT_EQ(g.error().kind, 4u);
  EXPECT_EQ(g.error().message, "engine is stopping");
  EXPECT_EQ(ffi_http_status(g.error()), 408);
  // A refused entry must leave the count as it was, or a later drain would wait for a call that
  // does not exist.
  EXPECT_EQ(engine->in_flight.load(), 0u);
}

TEST_F(Bridge, DrainWithACallStillInsideGivesUpAndTheLastReturnStopsTheEngine) {
  // With ignore_stop the calls stay inside even after the engine is told to stop, so the drain has
  // to run into its limit.
  fake::hold(fake::Hold::calls, true, /*ignore_stop=*/true);
  std::vector<std::future<Result<Unit, FfiError>>> inside;
  for (int i = 0; i < 16; ++i) inside.push_back(rt.start(remove_engine_torrent(engine, "h")));
  ASSERT_TRUE(fake::wait_for([](const fake::Counters& c) { return c.calls_inside == 16; }));
  auto queued = rt.start(remove_engine_torrent(engine, "h"));
  ASSERT_TRUE(eventually([&] { return engine->call_permits()->waiting() == 1; }));

  ::testing::internal::CaptureStderr();
  // The limit is short because nothing inside will return before it runs out.
  bool clean = rt.run(shutdown_engine(engine, 100ms));
  std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(clean);
  EXPECT_EQ(printed,
            "[corvanta] engine calls still running after 100ms; the engine stops when the last "
            "one returns\n");
  // The 17th call held no permit yet, so closing the permits ends it at once, while the 16 inside
  // go on undisturbed.
  auto q = queued.get();
  ASSERT_FALSE(q.ok());
  EXPECT_EQ(q.error().message, "FFI semaphore closed");
  EXPECT_EQ(fake::counters().stop_calls, 0);

  engine.reset();
  EXPECT_EQ(fake::counters().stop_calls, 0) << "calls inside keep the engine alive";
  // The fake looks at the hold before the stop flag, so these calls now return 0 and succeed
  // although the engine is stopping. When the last of them drops its share of the engine, the
  // engine stops.
  fake::hold(fake::Hold::calls, false);
  for (auto& f : inside) EXPECT_TRUE(f.get().ok());
  // Waited for and not read at once, since the stop may come slightly after the futures are ready.
  EXPECT_TRUE(fake::wait_for([](const fake::Counters& c) { return c.stop_calls == 1; }));
}

TEST_F(Bridge, StreamReadsAreCappedAtOneMebibyteAndEndAtTheFileEnd) {
  fake::set_file(3 << 20, "Season 1/e01.mkv");
  auto stream = open();
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->path(), "Season 1/e01.mkv");
  EXPECT_EQ(stream->size(), 3 << 20);
  EXPECT_EQ(engine->open_streams.load(), 1u);
  // Were an open stream counted as a call, an idle viewer would look like work inside the engine.
  EXPECT_EQ(engine->in_flight.load(), 0u) << "an open stream is not a call in flight";

  auto none = rt.run(read_engine_stream(stream, 0, 0));
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(fake::counters().read_offsets.empty()) << "length 0 never reaches the engine";

  // Asks for 5 MiB of a 3 MiB file from offset 100, so both the cap and the file's end are below
  // the request. The cap is the smaller of the two and decides.
  auto big = rt.run(read_engine_stream(stream, 100, 5 << 20));
  ASSERT_TRUE(big.ok());
  ASSERT_EQ(big->size(), kEngineReadMax);
  // The fake fills a byte with its file offset modulo 251, so the data shows where it was read
  // from. Byte 0 is 100, and byte 1000 is 1100 % 251 = 96.
  EXPECT_EQ((*big)[0], 100 % 251);
  EXPECT_EQ((*big)[1000], (100 + 1000) % 251);

  // 3 << 20 is the file size itself, the first offset past the last byte. An empty success marks
  // the end there, not an error.
  auto end = rt.run(read_engine_stream(stream, 3 << 20, 10));
  ASSERT_TRUE(end.ok());
  EXPECT_TRUE(end->empty());

  // A failed read leaves the stream usable.
  fake::set_reply("read", {3, "stream read failed or timed out", std::nullopt, false});
  auto failed = rt.run(read_engine_stream(stream, 0, 10));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind, 3u);
  // An empty reply means success again, which undoes the failure set above.
  fake::set_reply("read", {});
  EXPECT_TRUE(rt.run(read_engine_stream(stream, 0, 10)).ok());

  stream.reset();
  // Checked without polling: with no read running, the close must be done by the time reset()
  // returns.
  EXPECT_EQ(fake::counters().close_calls, 1);
  EXPECT_EQ(engine->open_streams.load(), 0u);
  EXPECT_EQ(engine->stream_permits()->available(), kEngineStreamPermits);
}

TEST_F(Bridge, OpenWithoutPathOrStream) {
  // With no path from the engine the pointer stays null, and the stream shows this as an empty
  // path.
  fake::set_file(10, std::nullopt);
  auto stream = open();
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->path(), "");
  stream.reset();
  // Status 0 with a null stream has to become an error, and the count of open streams must not
  // keep a place for it.
  fake::set_reply("open", {0, std::nullopt, std::nullopt, true});
  auto r = rt.run(open_engine_stream(engine, "abc", 1, 0, false, 0));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "cv_engine_open_stream returned null stream");
  EXPECT_EQ(engine->open_streams.load(), 0u);
}

TEST_F(Bridge, ReadsOfOneStreamRunOneAfterAnotherInTheOrderTheyAsked) {
  auto stream = open();
  ASSERT_TRUE(stream);
  fake::hold(fake::Hold::reads, true);
  auto first = rt.start(read_engine_stream(stream, 0, 10));
  ASSERT_TRUE(fake::wait_for([](const fake::Counters& c) { return c.reads_inside == 1; }));
  auto second = rt.start(read_engine_stream(stream, 100, 10));
  // Waiting until the second read is queued before starting the third fixes the order in which
  // they ask. Without this step the offsets checked at the end could come in either order.
  ASSERT_TRUE(eventually([&] { return stream->reads_waiting() == 1; }));
  auto third = rt.start(read_engine_stream(stream, 200, 10));
  ASSERT_TRUE(eventually([&] { return stream->reads_waiting() == 2; }));
  // The queued reads wait for the stream's lock, holding no stream permit.
  EXPECT_EQ(engine->stream_permits()->available(), kEngineStreamPermits - 1);
  fake::hold(fake::Hold::reads, false);
  EXPECT_TRUE(first.get().ok());
  EXPECT_TRUE(second.get().ok());
  EXPECT_TRUE(third.get().ok());
  auto c = fake::counters();
  // The order of offsets alone would not rule out an overlap; this maximum does.
  EXPECT_EQ(c.max_reads_inside, 1);
  EXPECT_EQ(c.read_offsets, (std::vector<std::uint64_t>{0, 100, 200}));
}

TEST_F(Bridge, RaisingTheCancelFlagEndsAnOpenWaitAsCancelled) {
  fake::hold(fake::Hold::opens, true);
  auto flag = new_cancel_flag();
  std::future<Result<SharedStream, FfiError>> opening;
  {
    // The future is declared outside this block because it must outlive the guard, whose end is
    // what raises the flag.
    CancelGuard guard(flag);
    // The window of 90 seconds is far longer than the test should take, so a quick end comes from
    // the flag and not from a timeout.
    opening = rt.start(open_engine_stream(engine, "abc", 1, 0, false, 90000, flag));
    ASSERT_TRUE(fake::wait_for([](const fake::Counters& c) { return c.opens_inside == 1; }));
  }  // the request ends: the guard raises the flag
  EXPECT_TRUE(flag->raised());
  auto r = opening.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, 4u);
  EXPECT_EQ(r.error().message, "metadata wait cancelled");
  EXPECT_EQ(ffi_http_status(r.error()), 408);
  EXPECT_EQ(engine->open_streams.load(), 0u);
}

TEST_F(Bridge, TimeAtItsTorrentsTurnCountsAgainstAnOpensWindow) {
  // With this set, an open with no wait is answered with status 3 at once, even while opens are
  // held. An open with a wait goes on to the hold.
  fake::metadata_only_with_wait(true);
  fake::hold(fake::Hold::opens, true);
  // The first open of a torrent without metadata holds its turn, waiting
  // inside the engine.
  auto first = rt.start(open_engine_stream(engine, "abc", 1, 0, false, 90000));
  ASSERT_TRUE(fake::wait_for([](const fake::Counters& c) { return c.opens_inside == 1; }));
  // The second spends its whole window at the turn: the engine is then only
  // asked, never given the window again.
  auto second = rt.start(open_engine_stream(engine, "abc", 1, 0, false, 300));
  // The fake's hold takes no notice of wait_ms. If the second open were given a window again, it
  // would be stuck there, and this limit of 10 seconds would show it.
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready) << "the second open waited in the engine again";
  auto r = second.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, kFfiTimeout);
  auto opens = fake::counters().opens;
  // Each asked first without a wait.
  ASSERT_EQ(opens.size(), 4u);
  EXPECT_EQ(opens[2].wait_ms, 0);
  EXPECT_EQ(opens[3].wait_ms, 0);
  fake::hold(fake::Hold::opens, false);
  EXPECT_TRUE(first.get().ok());
}

TEST_F(Bridge, AStreamDroppedDuringAReadClosesOnlyAfterTheReadReturns) {
  auto stream = open();
  ASSERT_TRUE(stream);
  fake::hold(fake::Hold::reads, true);
  auto reading = rt.start(read_engine_stream(stream, 0, 10));
  ASSERT_TRUE(fake::wait_for([](const fake::Counters& c) { return c.reads_inside == 1; }));
  // The read in progress keeps its own share of the stream. Closing now would free the handle
  // while the engine is still using it.
  stream.reset();
  EXPECT_EQ(fake::counters().close_calls, 0);
  EXPECT_EQ(engine->open_streams.load(), 1u);
  fake::hold(fake::Hold::reads, false);
  EXPECT_TRUE(reading.get().ok());
  EXPECT_TRUE(fake::wait_for([](const fake::Counters& c) { return c.close_calls == 1; }));
  EXPECT_TRUE(eventually([&] { return engine->open_streams.load() == 0; }));
}

TEST_F(Bridge, AnAbandonedReadKeepsItsPermitAndLockUntilTheEngineReturns) {
  auto stream = open();
  ASSERT_TRUE(stream);
  fake::hold(fake::Hold::reads, true);
  // The timeout ends the caller's wait but cannot call back a thread that is inside the engine.
  auto gave_up = rt.run(async::with_timeout(20ms, read_engine_stream(stream, 0, 10)));
  EXPECT_FALSE(gave_up.has_value());
  // Given up by the caller, the read still reaches the engine and keeps its
  // permit there.
  ASSERT_TRUE(fake::wait_for([](const fake::Counters& c) { return c.reads_inside == 1; }));
  EXPECT_EQ(engine->stream_permits()->available(), kEngineStreamPermits - 1);
  auto next = rt.start(read_engine_stream(stream, 50, 10));
  fake::hold(fake::Hold::reads, false);
  // Had the abandoned read given up the stream's lock, this one could enter beside it, and the
  // fake would answer "overlapping reads" with status 5.
  EXPECT_TRUE(next.get().ok());
  EXPECT_EQ(fake::counters().read_offsets, (std::vector<std::uint64_t>{0, 50}));
  EXPECT_TRUE(
      eventually([&] { return engine->stream_permits()->available() == kEngineStreamPermits; }));
}

TEST_F(Bridge, DrainCompletesOnceTheLastStreamIsReleasedAndEndsWaitingReads) {
  auto stream = open();
  ASSERT_TRUE(stream);
  fake::hold(fake::Hold::reads, true);
  auto reading = rt.start(read_engine_stream(stream, 0, 10));
  ASSERT_TRUE(fake::wait_for([](const fake::Counters& c) { return c.reads_inside == 1; }));
  // Started and not run to its end, because the drain cannot finish while the stream below is
  // still open.
  auto shutdown = rt.start(shutdown_engine(engine));
  // The engine's stop ends the read inside as cancelled.
  auto r = reading.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "stream read cancelled");
  // A new read on the open stream meets the closed pool.
  ASSERT_TRUE(eventually([&] { return engine->stream_permits()->is_closed(); }));
  auto late = rt.run(read_engine_stream(stream, 0, 10));
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().message, "FFI semaphore closed");
  EXPECT_EQ(fake::counters().stop_calls, 0) << "the open stream keeps the engine";
  // Has to happen within the shutdown's time limit: releasing the stream is what lets the drain
  // report a clean end.
  stream.reset();
  EXPECT_TRUE(shutdown.get());
  EXPECT_EQ(fake::counters().stop_calls, 1);
}

}  // namespace
}  // namespace corvanta
