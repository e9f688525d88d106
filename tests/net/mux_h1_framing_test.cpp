// HTTP/1.1 request framing: a Transfer-Encoding that is not a lone final
// "chunked" is refused and the connection closed, so a request hidden in
// the body is never answered.
#include <utility>

#include <gtest/gtest.h>

#include "mux/transfer_coding.hpp"
#include "net/mux_test_support.hpp"

namespace corvanta::mux {
namespace {

using test::RawClient;
using test::TestServer;

struct CodingCase {
  const char* codings;
  bool length;
  int version;
  unsigned status;
};

TEST(TransferCoding, OnlyALoneFinalChunkedFrames) {
  const CodingCase cases[] = {
      {"chunked", false, 11, 0},
      {"Chunked", false, 11, 0},
      {" chunked ", false, 11, 0},
      {"gzip, chunked", false, 11, 501},
      {"deflate,chunked", false, 11, 501},
      {"chunked", true, 11, 400},
      {"chunked", false, 10, 400},
      {"identity", false, 11, 400},
      {"xchunked", false, 11, 400},
      {"chunked, identity", false, 11, 400},
      {"chunked, chunked", false, 11, 400},
      {"chunked, gzip", false, 11, 400},
      {"", false, 11, 400},
      {" , ", false, 11, 400},
      {"chunked;x=1", false, 11, 400},
      {"foo, chunked", false, 11, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.codings);
    EXPECT_EQ(transfer_coding_status(c.codings, c.length, c.version), c.status);
  }
}

Handler counting_handler(std::shared_ptr<std::atomic<int>> hits) {
  return [hits](Request req) -> boost::asio::awaitable<Response> {
    ++*hits;
    if (!req.body.ended()) {
      auto body = co_await req.body.read_all(1 << 20);
      if (!body.ok()) co_return Response::text(400, "body");
      co_return Response::text(200, "got " + std::to_string(body->size()));
    }
    co_return Response::text(200, "path " + std::string(req.path()));
  };
}

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

struct SmuggleCase {
  const char* name;
  std::string head;  // framing header lines
  unsigned status;
};

TEST(MuxH1Framing, HiddenRequestsAreNeverAnswered) {
  const std::string hidden = "GET /hidden HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string cl = "Content-Length: " + std::to_string(hidden.size()) + "\r\n";
  const SmuggleCase cases[] = {
      {"identity with length", "Transfer-Encoding: identity\r\n" + cl, 400},
      {"xchunked with length", "Transfer-Encoding: xchunked\r\n" + cl, 400},
      {"chunked then identity", "Transfer-Encoding: chunked, identity\r\n" + cl, 400},
      {"chunked twice", "Transfer-Encoding: chunked, chunked\r\n" + cl, 400},
      {"empty with length", "Transfer-Encoding:\r\n" + cl, 400},
      {"length then chunked", cl + "Transfer-Encoding: chunked\r\n", 400},
      {"chunked then length", "Transfer-Encoding: chunked\r\n" + cl, 400},
      {"unknown without length", "Transfer-Encoding: foo\r\n", 400},
      {"two fields", "Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n", 400},
      {"gzip then chunked", "Transfer-Encoding: gzip, chunked\r\n", 501},
  };
  auto hits = std::make_shared<std::atomic<int>>(0);
  TestServer server(counting_handler(hits));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    *hits = 0;
    RawClient client(server.port());
    std::string body = hidden;
    if (c.status == 501) body = "0\r\n\r\n" + hidden;
    client.send("POST /outer HTTP/1.1\r\nHost: x\r\n" + c.head + "\r\n" + body);
    std::string out = client.read_until_close();
    EXPECT_EQ(out.rfind("HTTP/1.1 " + std::to_string(c.status) + " ", 0), 0u) << out;
    EXPECT_EQ(count_of(out, "HTTP/1.1 "), 1u) << out;
    EXPECT_NE(out.find("connection: close"), std::string::npos) << out;
    EXPECT_EQ(*hits, 0);
  }
}

TEST(MuxH1Framing, ChunkedAndLengthBodiesStillWork) {
  auto hits = std::make_shared<std::atomic<int>>(0);
  TestServer server(counting_handler(hits));
  RawClient client(server.port());
  client.send(
      "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
      "POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nde"
      "GET /c HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string out = client.read_until_close();
  EXPECT_EQ(count_of(out, "HTTP/1.1 200 "), 3u) << out;
  EXPECT_NE(out.find("got 3"), std::string::npos);
  EXPECT_NE(out.find("got 2"), std::string::npos);
  EXPECT_NE(out.find("path /c"), std::string::npos);
}

}  // namespace
}  // namespace corvanta::mux
