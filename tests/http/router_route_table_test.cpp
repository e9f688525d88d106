// The route table: patterns, HEAD, 404/405 and body limits.
#include <gtest/gtest.h>

#include "http/router_test_support.hpp"
#include "router/route_table.hpp"

namespace corvanta::router {
namespace {

using router_test::body_of;
using router_test::make_request;

// Answers with the route name and its parameters, e.g. "play hash=ab idx=1".
mux::Handler named(std::string name) {
  // The handler is a coroutine, and its captured name stays in the closure, not in the coroutine
  // frame. The body runs only when awaited, so the table that owns the handler must still be alive
  // then; the tests keep it in a local until run returns.
  return [name](mux::Request req) -> boost::asio::awaitable<mux::Response> {
    std::string out = name;
    // The lookup gives a pointer, tested here because a request may carry no parameters; the
    // answer is then the bare route name.
    if (const auto* p = req.ext.get<PathParams>())
      for (const auto& [k, v] : p->values) out += " " + k + "=" + v;
    auto r = mux::Response::text(200, out);
    r.headers.add("x-route", name);
    co_return r;
  };
}

// Reads the whole body (no limit of its own) and answers its size.
boost::asio::awaitable<mux::Response> read_body(mux::Request req) {
  // With the reader's own limit at the maximum, a 413 for an oversized body has to come from the
  // limit the table put on the route.
  auto all = co_await req.body.read_all(std::numeric_limits<std::size_t>::max());
  if (!all) co_return mux::Response::text(413, all.error().message);
  co_return mux::Response::text(200, std::to_string(all->size()));
}

// Trailing slashes are significant, so a path that should work both ways is added twice, as
// /torznab/search is. /stream also needs its own entry, because the catch-all wants at least one
// character after the slash.
RouteTable sample_table() {
  RouteTable t;
  t.add("/echo", get(), named("echo"));
  t.add("/stream", Methods::any(), named("stream"));
  t.add("/stream/{*name}", Methods::any(), named("stream"));
  t.add("/play/{hash}/{idx}", Methods::any(), named("play"));
  t.add("/torznab/search", get(), named("search"));
  t.add("/torznab/search/", get(), named("search"));
  t.add("/api/sources", get_post(), named("sources"));
  t.add("/api/config", post(), named("config"));
  // No limit is passed here, which leaves this route on kDefaultBodyLimit, while the upload route
  // below names its own.
  t.add("/viewed", post(), [](mux::Request r) { return read_body(std::move(r)); });
  t.add("/torrent/upload", post(), [](mux::Request r) { return read_body(std::move(r)); },
        kUploadBodyLimit);
  return t;
}

TEST(RouteTable, MatchesPatternsMethodsAndUnknownPaths) {
  router_test::Runtime rt;
  RouteTable t = sample_table();
  // A known path with the wrong method gives 405 and an unknown path 404, both with an empty body.
  // Parameters arrive percent-decoded (a%20b becomes "a b"), an empty segment as in /play//2 does
  // not fill a placeholder, and an absolute target is matched by its path alone.
  struct Case {
    std::string method, target;
    unsigned status;
    std::string body;
  } cases[] = {
      {"GET", "/echo", 200, "echo"},
      {"GET", "/echo?x=1", 200, "echo"},
      {"POST", "/echo", 405, ""},
      {"GET", "/api/config", 405, ""},
      {"DELETE", "/api/sources", 405, ""},
      {"POST", "/api/sources", 200, "sources"},
      {"GET", "/torznab/search", 200, "search"},
      {"GET", "/torznab/search/", 200, "search"},
      {"PUT", "/stream", 200, "stream"},
      {"GET", "/stream/a/b/c.mkv", 200, "stream name=a/b/c.mkv"},
      {"GET", "/stream/a%20b", 200, "stream name=a b"},
      {"GET", "/stream/", 404, ""},
      {"POST", "/play/abc/2", 200, "play hash=abc idx=2"},
      {"GET", "/play/abc", 404, ""},
      {"GET", "/play/abc/2/3", 404, ""},
      {"GET", "/play//2", 404, ""},
      {"GET", "/nothing", 404, ""},
      {"GET", "/echo/", 404, ""},
      {"GET", "http://example.lan:8090/echo", 200, "echo"},
  };
  for (const auto& c : cases) {
    auto resp = rt.run(t.dispatch(make_request(c.method, c.target)));
    EXPECT_EQ(resp.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(resp.body.bytes, c.body) << c.method << " " << c.target;
  }
}

TEST(RouteTable, HeadOnGetRouteKeepsStatusAndHeadersWithoutBody) {
  router_test::Runtime rt;
  RouteTable t = sample_table();
  auto get_resp = rt.run(t.dispatch(make_request("GET", "/echo")));
  auto head_resp = rt.run(t.dispatch(make_request("HEAD", "/echo")));
  EXPECT_EQ(head_resp.status, get_resp.status);
  EXPECT_TRUE(head_resp.body.bytes.empty());
  // Header lookups return a pointer, so presence is asserted before the value is dereferenced.
  ASSERT_NE(head_resp.headers.get("x-route"), nullptr);
  ASSERT_NE(head_resp.headers.get("content-type"), nullptr);
  EXPECT_EQ(*head_resp.headers.get("content-type"), *get_resp.headers.get("content-type"));
  ASSERT_NE(head_resp.headers.get("content-length"), nullptr);
  // The HEAD answer announces the length GET would send: "echo" makes it 4, although no byte
  // follows.
  EXPECT_EQ(*head_resp.headers.get("content-length"), std::to_string(get_resp.body.bytes.size()));
  // HEAD on a POST-only route is not accepted.
  EXPECT_EQ(rt.run(t.dispatch(make_request("HEAD", "/api/config"))).status, 405u);
}

TEST(RouteTable, BodyLimitsPerRouteAndByDefault) {
  router_test::Runtime rt;
  RouteTable t = sample_table();
  // The limits are inclusive: a body of exactly the limit passes and one byte more is refused.
  struct Case {
    std::string target;
    std::size_t size;
    unsigned status;
  } cases[] = {
      {"/torrent/upload", kUploadBodyLimit, 200},
      {"/torrent/upload", kUploadBodyLimit + 1, 413},
      {"/viewed", kDefaultBodyLimit, 200},
      {"/viewed", kDefaultBodyLimit + 1, 413},
  };
  for (const auto& c : cases) {
    auto req = make_request("POST", c.target);
    // This body declares no length, so an overrun can only be noticed by counting bytes as the
    // chunks are read.
    req.body = body_of(std::string(c.size, 'x'));
    auto resp = rt.run(t.dispatch(std::move(req)));
    EXPECT_EQ(resp.status, c.status) << c.target << " " << c.size;
    if (c.status == 200) {
      EXPECT_EQ(resp.body.bytes, std::to_string(c.size));
    }
  }
}

TEST(RouteTable, HandlerFaultIsA500AndItsLogLineHidesTokens) {
  router_test::Runtime rt;
  RouteTable t;
  // The co_return after the throw is never reached, but it makes the lambda a coroutine. Without
  // it the exception would leave the call itself instead of the awaited operation.
  t.add("/boom", get(), [](mux::Request) -> boost::asio::awaitable<mux::Response> {
    throw std::runtime_error("broken");
    co_return mux::Response{};
  });
  testing::internal::CaptureStderr();
  auto resp = rt.run(t.dispatch(make_request("GET", "/boom?token=sekrit-token&x=1")));
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(resp.status, 500u);
  // Only the token's value is masked; the path and the other parameters stay readable in the log.
  EXPECT_NE(log.find("/boom?token=***&x=1"), std::string::npos) << log;
  EXPECT_EQ(log.find("sekrit-token"), std::string::npos) << log;
}

}  // namespace
}  // namespace corvanta::router
