// What the HTTP/1.1 session answers to a head before any route sees it: the
// Host rule (one valid Host), a bare line ending or a folded line wherever
// the reads split the head, the head limit; and the reason phrase on the
// status line of every status sent.
#include <utility>

#include <gtest/gtest.h>

#include <atomic>
#include <charconv>

#include "mux/bare_line_end.hpp"
#include "mux/obs_fold.hpp"
#include "net/mux_test_support.hpp"

namespace corvanta::mux {
namespace {

using test::RawClient;
using test::TestServer;

// "GET /aaa… HTTP/1.1" of exactly `length` bytes.
std::string request_line(std::size_t length, const char* version = "HTTP/1.1") {
  // The string is built from its end: the fixed parts are taken off the length and the letters
  // fill what is left. With the default version the tail is 9 bytes, so a length of 4000 gives 5 +
  // 3986 + 9.
  const std::string tail = std::string(" ") + version;
  // The length must cover "GET /" and the tail, 14 bytes with the default version; below that the
  // unsigned subtraction wraps to a huge count.
  return "GET /" + std::string(length - 5 - tail.size(), 'a') + tail;
}

// One head as raw bytes and the start of the answer it must get. The status line keeps its CRLF,
// so a longer reason phrase does not match.
struct HeadCase {
  const char* name;
  std::string head;
  std::string status_line;
  bool served;  // reaches the handler
};

// Each case runs on a connection of its own, since its answer is read up to the close. A refused
// head must therefore be closed by the server itself, and a late refusal shows as a read that runs
// to its bound.
TEST(MuxH1Heads, EachHeadGetsItsAnswerAtOnceWhateverItsLength) {
  const std::string ok11 = "HTTP/1.1 200 OK\r\n";
  const std::string bad = "HTTP/1.1 400 Bad Request\r\n";
  const std::string too_large = "HTTP/1.1 431 Request Header Fields Too Large\r\n";
  // A served HTTP/1.1 head needs this: without it the connection would stay open for a next
  // request and the read to the close would wait. The HTTP/1.0 heads do without, as that version
  // closes by default.
  const std::string close = "Connection: close\r\n";
  // The lengths lie on both sides of the head limit: 20,000 bytes are served, 70,000 get 431. The
  // bare LF that follows 70,000 bytes gets 431 and not 400, because the limit is passed before the
  // bad line ending is reached.
  const HeadCase cases[] = {
      {"HTTP/1.1 with Host", "GET /h HTTP/1.1\r\nHost: x\r\n" + close + "\r\n", ok11, true},
      {"HTTP/1.1 with an empty Host", "GET /h HTTP/1.1\r\nHost:\r\n" + close + "\r\n", ok11, true},
      {"HTTP/1.1 without Host", "GET /h HTTP/1.1\r\n" + close + "\r\n", bad, false},
      {"HTTP/1.1 with two Host fields", "GET /h HTTP/1.1\r\nHost: x\r\nhost: x\r\n" + close + "\r\n",
       bad, false},
      {"HTTP/1.1 with two different Host fields",
       "GET /h HTTP/1.1\r\nHost: a.test\r\nX-Other: 1\r\nHOST: b.test\r\n" + close + "\r\n", bad, false},
      {"Host of an IPv6 literal and a port", "GET /h HTTP/1.1\r\nHost: [::1]:8090\r\n" + close + "\r\n",
       ok11, true},
      {"Host of a name with a trailing dot and an empty port",
       "GET /h HTTP/1.1\r\nHost: Media.Example.:\r\n" + close + "\r\n", ok11, true},
      {"Host with a space", "GET /h HTTP/1.1\r\nHost: a b\r\n" + close + "\r\n", bad, false},
      {"Host with userinfo", "GET /h HTTP/1.1\r\nHost: user@x\r\n" + close + "\r\n", bad, false},
      {"Host with a port that is not digits", "GET /h HTTP/1.1\r\nHost: x:80a\r\n" + close + "\r\n",
       bad, false},
      {"Host with an unclosed IPv6 literal", "GET /h HTTP/1.1\r\nHost: [::1\r\n" + close + "\r\n", bad,
       false},
      {"HTTP/1.0 with a Host with a space", "GET /h HTTP/1.0\r\nHost: a b\r\n\r\n", bad, false},
      {"Host folded over two lines", "GET /h HTTP/1.1\r\nHost: x\r\n .test\r\n" + close + "\r\n", bad,
       false},
      {"another field folded with a tab",
       "GET /h HTTP/1.1\r\nHost: x\r\nX-Note: a\r\n\tb\r\n" + close + "\r\n", bad, false},
      {"a fold past the first read",
       "GET /h HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(6000, 'p') + "\r\n q\r\n" + close + "\r\n",
       bad, false},
      {"HTTP/1.0 without Host", "GET /h HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK\r\n", true},
      {"HTTP/1.0 with two Host fields", "GET /h HTTP/1.0\r\nHost: x\r\nHost: y\r\n\r\n", bad, false},
      {"bare-LF request line of 4,000 bytes", request_line(4000) + "\nHost: x\n\n", bad, false},
      {"bare-LF request line of 5,000 bytes", request_line(5000) + "\nHost: x\n\n", bad, false},
      {"bare-LF request line of 20,000 bytes", request_line(20000) + "\nHost: x\n\n", bad, false},
      {"bare-CR request line of 5,000 bytes", request_line(5000) + "\rHost: x\r\r", bad, false},
      {"bare LF after a long field",
       "GET /h HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(6000, 'p') + "\n\n", bad, false},
      {"CRLF request line of 5,000 bytes", request_line(5000) + "\r\nHost: x\r\n" + close + "\r\n",
       ok11, true},
      {"CRLF request line of 20,000 bytes",
       request_line(20000) + "\r\nHost: x\r\n" + close + "\r\n", ok11, true},
      {"bare-LF request line past the head limit", request_line(70000) + "\nHost: x\n\n", too_large,
       false},
      {"CRLF field past the head limit",
       "GET /h HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70000, 'b') + "\r\n\r\n", too_large, false},
  };
  // The handler adds to this count while the test reads it, so it is shared and atomic. It is set
  // back to zero for each case, which makes the check below a count per head.
  auto hits = std::make_shared<std::atomic<int>>(0);
  TestServer server(test::counting_handler(hits));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    *hits = 0;
    RawClient client(server.port());
    client.send(c.head);
    // An answer that does not come ends the read at the client's 20 s bound.
    std::string out = client.read_until_close();
    // A search from the back that starts at position 0 can match there alone, so this tests a
    // prefix: bytes ahead of the status line fail the case.
    EXPECT_EQ(out.rfind(c.status_line, 0), 0u) << out.substr(0, 200);
    EXPECT_EQ(*hits, c.served ? 1 : 0);
  }
}

// A status and the phrase that must follow it; an empty phrase stands for a code that has none.
struct PhraseCase {
  unsigned status;
  const char* phrase;
};

// One handler serves the whole table because the status to send travels in the path. Adding a
// status takes a new row and no new route.
TEST(MuxH1Heads, EveryStatusSentCarriesItsReasonPhrase) {
  // Every status the routes and the sessions send, and one outside the
  // registry, whose status line ends after the code.
  const PhraseCase cases[] = {
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {204, "No Content"},
      {206, "Partial Content"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {413, "Payload Too Large"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {299, ""},
  };
  // For "/404" the slash is dropped and "404" is parsed to 404. The status starts at 0 and stays
  // there if the path holds no digits, so requests must be a slash and a number.
  TestServer server([](Request req) -> boost::asio::awaitable<Response> {
    std::string_view code = req.path().substr(1);
    unsigned status = 0;
    std::from_chars(code.data(), code.data() + code.size(), status);
    co_return Response::text(status, "answer");
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    RawClient client(server.port());
    client.send("GET /" + std::to_string(c.status) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string out = client.read_until_close();
    // The space after the code stays even without a phrase: 299 expects "HTTP/1.1 299 " and then
    // CRLF. Only the start is compared, so 204 and 304 need no case of their own for the body.
    const std::string line = "HTTP/1.1 " + std::to_string(c.status) + " " + c.phrase + "\r\n";
    EXPECT_EQ(out.rfind(line, 0), 0u) << out.substr(0, 100);
  }
}

struct ScanCase {
  const char* name;
  std::string head;
  bool found;
};

// The verdict on the whole head is the same whether the scan saw any prefix
// of it first, and no prefix of a head without the fault shows one.
template <class Scan>
void expect_same_verdict_wherever_split(const std::vector<ScanCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both ends count: split 0 shows the scan an empty view first, and the last split shows it the
    // whole head twice. A new scan is made for each split, so no state leaks between them.
    for (std::size_t split = 0; split <= c.head.size(); ++split) {
      SCOPED_TRACE(split);
      Scan scan;
      const bool early = scan.found(std::string_view(c.head).substr(0, split));
      if (!c.found) {
        EXPECT_FALSE(early);
      }
      // The second call gets the head from its start again, not just the rest, as a growing read
      // buffer would be passed. With a bare LF at offset 14, split 14 must find it here, while
      // split 15 finds it early and skips this call.
      EXPECT_EQ(early || scan.found(c.head), c.found);
    }
  }
}

TEST(BareLineEndScan, SameVerdictWhereverTheReadsSplit) {
  expect_same_verdict_wherever_split<BareLineEndScan>({
      {"CRLF head", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", false},
      {"folded field", "GET / HTTP/1.1\r\nX: a\r\n b\r\nHost: x\r\n\r\n", false},
      {"CR last, its LF not come yet", "GET / HTTP/1.1\r", false},
      {"bare LF head", "GET / HTTP/1.1\nHost: x\n\n", true},
      {"bare LF after CRLF lines", "GET / HTTP/1.1\r\nHost: x\r\n\n", true},
      {"bare CR", "GET / HTTP/1.1\r\nHost: x\r\r", true},
      {"CR CR LF", "GET / HTTP/1.1\r\r\n", true},
      {"LF first", "\nGET / HTTP/1.1\r\n", true},
  });
  // Lines the parser took leave the front; what follows them is still seen.
  BareLineEndScan scan;
  std::string unread = "GET / HTTP/1.1\r\nHos";
  EXPECT_FALSE(scan.found(unread));
  // The request line and its CRLF are 16 bytes, so the next view starts at "Host". The CR that
  // ends that view is no fault yet; in the last view its LF has come, and the second LF is the
  // bare one.
  scan.consumed(16);
  EXPECT_FALSE(scan.found("Host: x\r"));
  EXPECT_TRUE(scan.found("Host: x\r\n\n"));
}

// White space counts as a fold at the start of a line within the head, even before the first
// field. The blank line ends the search, so a body may start its lines with spaces.
TEST(ObsFoldScan, SameVerdictWhereverTheReadsSplit) {
  expect_same_verdict_wherever_split<ObsFoldScan>({
      {"plain head", "GET / HTTP/1.1\r\nHost: x\r\nX: a b\r\n\r\n", false},
      {"space-folded field", "GET / HTTP/1.1\r\nX: a\r\n b\r\nHost: x\r\n\r\n", true},
      {"tab-folded last field", "GET / HTTP/1.1\r\nHost: x\r\n\tb\r\n\r\n", true},
      {"white space before the first field", "GET / HTTP/1.1\r\n Host: x\r\n\r\n", true},
      {"a body that starts with a space", "POST / HTTP/1.1\r\nHost: x\r\n\r\n  body\r\n more", false},
      {"spaces inside the request line", "GET /a%20b HTTP/1.1\r\nHost: x\r\n\r\n", false},
  });
  // Lines the parser took leave the front; a fold after them is still seen.
  ObsFoldScan scan;
  EXPECT_FALSE(scan.found("GET / HTTP/1.1\r\nHost: x\r\n"));
  // This leaves the 9 bytes of "Host: x" and its CRLF, all seen before. The space then comes at
  // offset 9, so the scan must still know that a line ended just ahead of it.
  scan.consumed(16);
  EXPECT_FALSE(scan.found("Host: x\r\n"));
  EXPECT_TRUE(scan.found("Host: x\r\n y"));
}

}  // namespace
}  // namespace corvanta::mux
