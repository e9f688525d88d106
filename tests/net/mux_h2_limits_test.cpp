// HTTP/2 limits per connection against an nghttp2 client that ignores them
// on purpose: the header list cap and header blocks that never end, request
// bodies buffered only as far as the flow-control windows allow (in memory as
// well as in bytes), and the cap on running handlers with resets.
#include <utility>

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <nghttp2/nghttp2.h>

#include <atomic>

#include "net/h2_test_client.hpp"
#include "net/mux_test_support.hpp"

namespace corvanta::mux {
namespace {

using namespace std::chrono_literals;
using test::H2Client;
using test::TestServer;

boost::asio::awaitable<void> pause(std::chrono::milliseconds d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
  t.expires_after(d);
  co_await t.async_wait(boost::asio::use_awaitable);
}

struct H2Routes {
  std::atomic<int> hello{0};
  std::atomic<int> holding{0};     // /hold handlers running (they end on a reset)
  std::atomic<int> held_ended{0};
  std::atomic<int> stuck{0};       // /stuck handlers running (they ignore resets)
  std::atomic<bool> release{false};

  Handler handler() {
    return [this](Request req) -> boost::asio::awaitable<Response> {
      auto path = req.path();
      if (path == "/hello") {
        ++hello;
        co_return Response::text(200, "hi");
      }
      if (path == "/upload") {
        auto body = co_await req.body.read_all(64 << 20);
        co_return Response::text(body.ok() ? 200 : 400,
                                 body.ok() ? std::to_string(body->size()) : body.error().message);
      }
      if (path == "/hold") {
        ++holding;
        auto& gone = req.client_gone();
        while (!gone.cancelled()) co_await pause(2ms);
        --holding;
        ++held_ended;
        co_return Response::text(200, "late");
      }
      if (path == "/stuck") {
        ++stuck;
        while (!release) co_await pause(2ms);
        --stuck;
        co_return Response::text(200, "done");
      }
      co_return Response::text(404, "");
    };
  }
};

TEST(MuxH2Limits, HeaderListOverTheCapIsRefusedWithoutAHandler) {
  H2Routes routes;
  TestServer server(routes.handler());
  H2Client client(server.port());
  ASSERT_TRUE(client.ping_round_trip());
  EXPECT_EQ(client.server_setting(NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE), 64u * 1024);

  // One 1000-byte header referenced 2000 times: a small block that decodes
  // to about 2 MB.
  const std::string big(1000, 'v');
  std::vector<std::pair<std::string, std::string>> many(2000, {"x-big", big});
  auto refused = client.request("GET", "/hello", many);
  // Just under the cap still passes, on the same connection.
  std::vector<std::pair<std::string, std::string>> some(60, {"x-big", big});
  auto passed = client.request("GET", "/hello", some);
  ASSERT_TRUE(client.pump_until([&] {
    return client.stream(refused).closed && client.stream(passed).closed;
  }));
  // Refused either way: answered 431 by the session, or reset by nghttp2
  // itself once its advertised limit was acknowledged.
  const auto& r = client.stream(refused);
  EXPECT_TRUE(r.status == 431u || (r.status == 0u && r.close_code != 0u))
      << "status " << r.status << ", close code " << r.close_code;
  EXPECT_EQ(client.stream(passed).status, 200u);
  EXPECT_EQ(routes.hello, 1);
}

TEST(MuxH2Limits, RequestBodiesAreBufferedOnlyAsFarAsHandlersRead) {
  H2Routes routes;
  TestServer server(routes.handler());
  H2Client client(server.port());
  ASSERT_TRUE(client.ping_round_trip());
  const std::uint32_t stream_window = client.server_setting(NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE);
  ASSERT_NE(stream_window, 0xffffffffu);
  EXPECT_LE(stream_window, 256u * 1024);

  // Handlers that never read: each stream takes at most its window, all of
  // them together at most the connection's window.
  std::vector<std::int32_t> ids;
  for (int i = 0; i < 8; ++i) ids.push_back(client.request("POST", "/hold", {}, 4 << 20));
  auto sent = [&] {
    std::uint64_t total = 0;
    for (auto id : ids) total += client.stream(id).body_sent;
    return total;
  };
  ASSERT_TRUE(client.pump_until([&] { return client.connection_send_window() == 0; }));
  ASSERT_TRUE(client.ping_round_trip());
  EXPECT_EQ(client.connection_send_window(), 0) << "no window reopens while nobody reads";
  EXPECT_LE(sent(), 1u << 20);
  for (auto id : ids) EXPECT_LE(client.stream(id).body_sent, stream_window);

  // Resetting them gives the buffered bytes back; a handler that reads gets
  // a body far larger than any window.
  for (auto id : ids) client.reset(id);
  ASSERT_TRUE(client.pump_until([&] { return routes.held_ended == 8; }));
  auto upload = client.request("POST", "/upload", {}, 4 << 20);
  ASSERT_TRUE(client.pump_until([&] { return client.stream(upload).closed; }));
  EXPECT_EQ(client.stream(upload).status, 200u);
  EXPECT_EQ(client.stream(upload).body, std::to_string(4 << 20));
}

TEST(MuxH2Limits, BodiesInOneByteFramesTakeNoMoreMemoryThanTheirBytes) {
  H2Routes routes;
  TestServer server(routes.handler());
  H2Client client(server.port());
  ASSERT_TRUE(client.ping_round_trip());
  const std::size_t before = test::resident_bytes();
  // The connection's whole window (1 MiB) in one-byte DATA frames, held by
  // handlers that do not read.
  std::vector<std::int32_t> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(client.request("POST", "/hold", {}, 1 << 20, 1));
  ASSERT_TRUE(client.pump_until([&] { return client.connection_send_window() == 0; }, 60000));
  ASSERT_TRUE(client.ping_round_trip());
  // A chunk per frame would take some 32 bytes for each byte (32 MiB); the
  // bound leaves room for the allocator's churn under the sanitizers.
  EXPECT_LT(test::resident_bytes(), before + (16u << 20)) << "from " << before;
  for (auto id : ids) client.reset(id);
  ASSERT_TRUE(client.pump_until([&] { return routes.held_ended == 4; }));
}

std::string h2_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, const std::string& payload) {
  std::string f;
  const auto n = static_cast<std::uint32_t>(payload.size());
  for (std::uint32_t v : {n >> 16, n >> 8, n}) f += static_cast<char>(v & 0xff);
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  for (std::uint32_t v : {stream >> 24, stream >> 16, stream >> 8, stream}) f += static_cast<char>(v & 0xff);
  return f + payload;
}

std::string repeated(const std::string& unit, std::size_t bytes) {
  std::string out;
  while (out.size() < bytes) out += unit;
  return out;
}

struct ContinuationCase {
  const char* name;
  std::string frame;  // sent over and over after a HEADERS that does not end its block
};

TEST(MuxH2Limits, HeaderBlockThatNeverEndsClosesTheConnection) {
  constexpr std::uint8_t kContinuation = 9;
  // A literal field "a: b" without indexing, over and over.
  const std::string fields = repeated(std::string("\x00\x01" "a" "\x01" "b", 5), 16000);
  const ContinuationCase cases[] = {
      {"empty frames", h2_frame(kContinuation, 0, 1, "")},
      {"frames full of fields", h2_frame(kContinuation, 0, 1, fields)},
  };
  H2Routes routes;
  TestServer server(routes.handler());
  // GET / on stream 1, END_STREAM without END_HEADERS.
  const std::string head = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + h2_frame(4, 0, 0, "") +
                           h2_frame(1, 1, 1, "\x82\x86\x84");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = test::resident_bytes();
    auto got = test::flood(server.port(), head, repeated(c.frame, 64 * 1024), 100ull << 20);
    EXPECT_TRUE(got.closed_by_server);
    EXPECT_LT(got.sent, 100ull << 20);
    EXPECT_LT(got.peak_resident, before + (8u << 20)) << "from " << before;
  }
  EXPECT_EQ(routes.hello, 0);
}

TEST(MuxH2Limits, ResetEndsTheHandlerAndRunningHandlersAreCapped) {
  H2Routes routes;
  TestServer server(routes.handler());
  H2Client client(server.port());

  auto held = client.request("GET", "/hold");
  ASSERT_TRUE(client.pump_until([&] { return routes.holding == 1; }));
  client.reset(held);
  ASSERT_TRUE(client.pump_until([&] { return routes.held_ended == 1; }));

  // Handlers that outlive their reset streams still count.
  std::vector<std::int32_t> ids;
  for (int i = 0; i < 100; ++i) ids.push_back(client.request("GET", "/stuck"));
  ASSERT_TRUE(client.pump_until([&] { return routes.stuck == 100; }));
  for (auto id : ids) client.reset(id);
  ASSERT_TRUE(client.pump_until([&] {
    for (auto id : ids)
      if (!client.stream(id).closed) return false;
    return true;
  }));
  auto refused = client.request("GET", "/hello");
  ASSERT_TRUE(client.pump_until([&] { return client.stream(refused).closed; }));
  EXPECT_EQ(client.stream(refused).close_code, static_cast<std::uint32_t>(NGHTTP2_REFUSED_STREAM));
  EXPECT_EQ(routes.hello, 0);

  routes.release = true;
  ASSERT_TRUE(client.pump_until([&] { return routes.stuck == 0; }));
  auto later = client.request("GET", "/hello");
  ASSERT_TRUE(client.pump_until([&] { return client.stream(later).closed; }));
  EXPECT_EQ(client.stream(later).status, 200u);
  EXPECT_FALSE(client.connection_ended());
}

}  // namespace
}  // namespace corvanta::mux
