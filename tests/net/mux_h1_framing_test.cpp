// HTTP/1.1 request framing: a Transfer-Encoding that is not a lone final
// "chunked" is refused and the connection closed, so a request hidden in
// the body is never answered; a chunk-size line or trailer that never ends
// is cut at the head limit, before it fills memory.
#include <utility>

#include <gtest/gtest.h>

#include "mux/transfer_coding.hpp"
#include "net/mux_test_support.hpp"

namespace corvanta::mux {
namespace {

using test::RawClient;
using test::TestServer;

// A status of 0 means the coding is accepted. length says whether a Content-Length is present too,
// and version is 11 for HTTP/1.1 and 10 for HTTP/1.0.
struct CodingCase {
  const char* codings;
  bool length;
  int version;
  unsigned status;
};

TEST(TransferCoding, OnlyALoneFinalChunkedFrames) {
  // Letter case and surrounding blanks do not matter. A known compression ahead of a final chunked
  // gives 501, since the framing is clear but the coding is not supported; an unknown name in the
  // same place gives 400.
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

// The count goes up before the body is read, so a count of 0 proves that the handler was never
// entered. The counter is atomic and shared because the server's side changes it while the test
// reads it.
Handler counting_handler(std::shared_ptr<std::atomic<int>> hits) {
  return [hits](Request req) -> boost::asio::awaitable<Response> {
    ++*hits;
    if (!req.body.ended()) {
      // The answer tells how the request was framed: a body is reported by its length, a request
      // without one by its path.
      auto body = co_await req.body.read_all(1 << 20);
      if (!body.ok()) co_return Response::text(400, "body");
      co_return Response::text(200, "got " + std::to_string(body->size()));
    }
    co_return Response::text(200, "path " + std::string(req.path()));
  };
}

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  // The search moves on by one character, so overlapping matches would count too; the status lines
  // looked for here cannot overlap.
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
  // The length covers the hidden request exactly. A server that goes by it swallows those bytes as
  // a body, while one that ignores it finds a complete second request waiting.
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
  // One server takes all the cases, so each also shows that the refusals before it did no lasting
  // harm.
  TestServer server(counting_handler(hits));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    *hits = 0;
    RawClient client(server.port());
    std::string body = hidden;
    // Here the chunked framing itself is valid, so the body ends at once with a zero chunk and the
    // hidden request follows as an ordinary next one. Only closing the connection keeps it from
    // being answered.
    if (c.status == 501) body = "0\r\n\r\n" + hidden;
    client.send("POST /outer HTTP/1.1\r\nHost: x\r\n" + c.head + "\r\n" + body);
    std::string out = client.read_until_close();
    // rfind with position 0 can match only at the very start, so this tests that the output begins
    // with the status line.
    EXPECT_EQ(out.rfind("HTTP/1.1 " + std::to_string(c.status) + " ", 0), 0u) << out;
    // One status line in everything received up to the close: the hidden request drew no second
    // answer.
    EXPECT_EQ(count_of(out, "HTTP/1.1 "), 1u) << out;
    EXPECT_NE(out.find("connection: close"), std::string::npos) << out;
    EXPECT_EQ(*hits, 0);
  }
}

TEST(MuxH1Framing, ChunkedAndLengthBodiesStillWork) {
  auto hits = std::make_shared<std::atomic<int>>(0);
  TestServer server(counting_handler(hits));
  RawClient client(server.port());
  // All three requests go out in one write, so each body must end exactly where the next request
  // starts. Only the last asks for a close, which is what lets read_until_close() return.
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

struct RunawayCase {
  const char* name;
  std::string body_start;  // the chunked body up to the line that never ends
  char filler;
};

TEST(MuxH1Framing, ChunkLineOrTrailerThatNeverEndsIsCutWith400) {
  // Each filler keeps its line legal however long it gets: f and 0 are hex digits, and the others
  // are ordinary text in an extension or a trailer value. Only the length can be the ground for
  // refusal.
  const RunawayCase cases[] = {
      {"size line", "1", 'f'},
      {"extension of a size line", "3;x=", 'y'},
      {"size line after a chunk", "3\r\nabc\r\n1", '0'},
      {"trailer", "0\r\nX-Trailer: ", 't'},
      {"trailer after a chunk", "2\r\nab\r\n0\r\nX-A: 1\r\nX-B: ", 'b'},
  };
  auto hits = std::make_shared<std::atomic<int>>(0);
  TestServer server(counting_handler(hits));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Measured afresh for each case, so memory kept from an earlier one is not counted as growth.
    const std::size_t before = test::resident_bytes();
    auto got = test::flood(server.port(),
                           "POST /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + c.body_start,
                           std::string(64 * 1024, c.filler), 100ull << 20);
    EXPECT_EQ(got.response.rfind("HTTP/1.1 400 ", 0), 0u) << got.response;
    EXPECT_NE(got.response.find("connection: close"), std::string::npos) << got.response;
    EXPECT_TRUE(got.closed_by_server);
    // The flood was stopped short of its full 100 MiB, so the server cut it off and did not read
    // to the end.
    EXPECT_LT(got.sent, 100ull << 20);
    // Growth must stay under 8 MiB; a server that stored the unfinished line would pass that long
    // before the flood was over.
    EXPECT_LT(got.peak_resident, before + (8u << 20)) << "from " << before;
  }
  // The server goes on serving.
  RawClient client(server.port());
  // This goes over a new connection, since each flooded one has been closed.
  client.send("GET /after HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(client.read_until_close().find("path /after"), std::string::npos);
}

struct FieldsCase {
  const char* name;
  int count;
  std::string line;
  const char* status;
};

TEST(MuxH1Framing, HeadFieldsCountAsAnHttp2HeaderList) {
  // Each field costs its name, value and 32, against the head limit.
  const FieldsCase cases[] = {
      {"a thousand small fields", 1000, "X-F: 1\r\n", "HTTP/1.1 200 "},
      {"three thousand tiny fields", 3000, "a: b\r\n", "HTTP/1.1 431 "},
      {"one long field", 1, "X-Long: " + std::string(60 * 1024, 'v') + "\r\n", "HTTP/1.1 200 "},
  };
  auto hits = std::make_shared<std::atomic<int>>(0);
  TestServer server(counting_handler(hits));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The close request makes the server end the connection after a 200 as well, so the read below
    // returns in every case.
    std::string head = "GET /f HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
    for (int i = 0; i < c.count; ++i) head += c.line;
    RawClient client(server.port());
    client.send(head + "\r\n");
    std::string out = client.read_until_close();
    EXPECT_EQ(out.rfind(c.status, 0), 0u) << out.substr(0, 200);
  }
}

struct ChunkedCase {
  const char* name;
  std::string body;
  const char* answer;
};

TEST(MuxH1Framing, ChunkExtensionsAndTrailersWithinTheLimitAreRead) {
  // At 60 KiB these come close to the head limit without passing it, the counterpart to the
  // endless lines above.
  const std::string long_ext(60 * 1024, 'e');
  const std::string long_trailer(60 * 1024, 't');
  // The answer counts chunk data only: 3 and 2 bytes give "got 5", with the extensions and the
  // X-Sum trailer left out.
  const ChunkedCase cases[] = {
      {"extensions and a trailer", "3;name=val;q=\"a b\"\r\nabc\r\n2;x\r\nde\r\n0;end\r\nX-Sum: 5\r\n\r\n", "got 5"},
      {"two trailers", "1\r\na\r\n0\r\nX-A: 1\r\nX-B: 2\r\n\r\n", "got 1"},
      {"extension near the limit", "4;k=" + long_ext + "\r\nabcd\r\n0\r\n\r\n", "got 4"},
      {"trailer near the limit", "2\r\nab\r\n0\r\nX-Long: " + long_trailer + "\r\n\r\n", "got 2"},
  };
  auto hits = std::make_shared<std::atomic<int>>(0);
  TestServer server(counting_handler(hits));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server.port());
    // A second request on the same connection: the body ended where it should.
    client.send("POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + c.body +
                "GET /next HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string out = client.read_until_close();
    // Had the trailer or an extension been read wrongly, its leftover bytes would have spoilt the
    // second request and its 200 would be missing.
    EXPECT_EQ(count_of(out, "HTTP/1.1 200 "), 2u) << out.substr(0, 300);
    EXPECT_NE(out.find(c.answer), std::string::npos) << out.substr(0, 300);
    EXPECT_NE(out.find("path /next"), std::string::npos);
  }
}

}  // namespace
}  // namespace corvanta::mux
