// The listener against real clients over loopback: curl for HTTP/1.1, h2c
// and TLS with both ALPN values on one port, raw sockets for the timing
// rules, a TLS client for certificate choice.
#include <utility>

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>

#include "net/mux_test_support.hpp"

namespace corvanta::mux {
namespace {

using namespace std::chrono_literals;
using test::RawClient;
using test::run_curl;
using test::TestServer;
using test::wait_for;

// A byte depends on its offset alone, so a reader can check any position without keeping the
// stream. Offsets 0, 1 and 9 give 7, 38 and 30; neighbours differ by 31 modulo 256, so a lost or
// doubled byte shifts what follows and shows.
char pattern_byte(std::uint64_t i) { return static_cast<char>((i * 31 + 7) & 0xff); }

// Suspends the calling coroutine and leaves its thread free for other connections. The timer lives
// in the coroutine frame, so it lasts as long as the wait.
boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
  t.expires_after(d);
  co_await t.async_wait(boost::asio::use_awaitable);
}

// Counts what the server produced, to compare with what the client read.
struct StreamStats {
  // Set to the current stream's running total rather than added to, so a second stream on the same
  // stats starts it again from its first chunk.
  std::atomic<std::uint64_t> produced{0};
  std::atomic<bool> saw_gone{false};
  // Set when the producer is asked once more after its last byte, not when that byte is handed
  // out.
  std::atomic<bool> finished{false};
  std::atomic<std::uint64_t> recycled{0};  // chunks handed back with their memory
};

// Makes the pattern on demand: each call to next gives one chunk and an empty string ends the
// body. Nothing is made ahead of a call, so the stats show how far the session has pulled.
class PatternProducer : public BodyProducer {
 public:
  PatternProducer(std::uint64_t total, std::size_t chunk, int pause_at,
                  std::chrono::milliseconds pause, std::shared_ptr<StreamStats> stats)
      : total_(total), chunk_(chunk), pause_at_(pause_at), pause_(pause), stats_(std::move(stats)) {}
  boost::asio::awaitable<Result<std::string>> next(CancelSignal& gone) override {
    // Registered on the first call, so a test that wants to see the cancel must first know the
    // producer has been asked. The callback holds the stats and not the producer, so it stays
    // valid if the producer goes first.
    if (calls_ == 0) gone.on_cancel([stats = stats_] { stats->saw_gone = true; });
    if (gone.cancelled()) co_return err(std::string("client gone"));
    // The count before the increment is compared: 0 pauses ahead of the first chunk, 5 ahead of
    // the sixth, and -1 matches no call.
    if (calls_++ == pause_at_) co_await sleep_for(pause_);
    if (sent_ >= total_) {
      stats_->finished = true;
      co_return std::string();
    }
    // The smaller value is taken in 64 bits before narrowing, so a large rest is not cut short. A
    // total of 1000 with 64 KiB chunks gives one chunk of 1000 bytes.
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_, total_ - sent_));
    // A handed-back chunk carries the next one: a session still sending
    // it would show as wrong bytes.
    std::string out = std::move(spare_);
    // Overwrites what the reused memory held before the pattern is written, and sets the size for
    // a shorter last chunk.
    out.assign(n, '\0');
    for (std::size_t i = 0; i < n; ++i) out[i] = pattern_byte(sent_ + i);
    sent_ += n;
    // Stored before the chunk is returned, so the count is at or ahead of what the client can have
    // read.
    stats_->produced = sent_;
    co_return out;
  }
  void recycle(std::string&& sent) override {
    if (sent.capacity() > 0) ++stats_->recycled;
    // One spare is kept; another chunk handed back before the next call replaces it.
    spare_ = std::move(sent);
  }

 private:
  std::string spare_;
  std::uint64_t total_;
  std::size_t chunk_;
  int pause_at_;
  std::chrono::milliseconds pause_;
  std::shared_ptr<StreamStats> stats_;
  std::uint64_t sent_ = 0;
  int calls_ = 0;
};

// Reads past the head of a streamed answer into its body: the head goes out
// before the producer is first asked, so body bytes show it running.
bool read_into_body(RawClient& client) {
  // The read may bring body bytes along with the head, in which case the loop below does not run.
  // An early close gives false.
  std::string got = client.read_until("\r\n\r\n");
  if (got.find("\r\n\r\n") == std::string::npos) return false;
  while (got.size() <= got.find("\r\n\r\n") + 4) {
    auto more = client.read_some();
    if (more.empty()) return false;
    got += more;
  }
  return true;
}

// A missing key and an empty value both give an empty string. The first place where the key and
// "=" occur is taken, even inside a longer name, so a key that ends another one must come before
// it.
std::string query_value(std::string_view q, std::string_view key) {
  std::string k = std::string(key) + "=";
  auto p = q.find(k);
  if (p == std::string_view::npos) return {};
  auto e = q.find('&', p);
  // For "n=10&pause=900" and key "n", the value starts at 2 and its length is 4 - 0 - 2 = 2,
  // giving "10". Without a following "&" the length is npos, which takes the rest.
  return std::string(q.substr(p + k.size(), e == std::string_view::npos ? e : e - p - k.size()));
}

// The handler keeps a pointer to this object, so the tests declare it ahead of the server, which
// is then destroyed first.
struct Routes {
  std::shared_ptr<StreamStats> stats = std::make_shared<StreamStats>();
  // Guards the port list and the last body error, which are not atomic; the flags need no lock.
  std::mutex mu;
  std::vector<std::uint16_t> peer_ports;
  std::atomic<bool> gone_seen{false};
  std::atomic<bool> gone_waiting{false};
  std::string last_body_error;

  Handler handler() {
    return [this](Request req) -> boost::asio::awaitable<Response> {
      auto path = req.path();
      const auto* peer = req.ext.get<PeerAddr>();
      {
        // The lock ends with this block, before any suspension: a mutex held over a co_await could
        // block other requests or be released on another thread. Each request adds an entry, so
        // reuse of a connection shows as equal ports.
        std::lock_guard lock(mu);
        peer_ports.push_back(peer->value.port());
      }
      if (path == "/hello") {
        std::string text = "hello v=" + std::to_string(req.version) +
                           " tls=" + (req.ext.get<IsTls>()->value ? "1" : "0") +
                           " peer=" + peer->value.address().to_string() +
                           " local=" + req.ext.get<LocalAddr>()->value.address().to_string() +
                           " host=" + req.authority;
        co_return Response::text(200, text);
      }
      if (path == "/stream") {
        // The total is required, as stoull throws on an empty string. The other values have
        // defaults: no pause and no stated size.
        auto total = std::stoull(query_value(req.query(), "n"));
        int pause_at = query_value(req.query(), "pause_at").empty()
                           ? -1
                           : std::stoi(query_value(req.query(), "pause_at"));
        auto pause = std::chrono::milliseconds(
            query_value(req.query(), "pause").empty() ? 0 : std::stoi(query_value(req.query(), "pause")));
        bool sized = query_value(req.query(), "sized") == "1";
        auto p = std::make_shared<PatternProducer>(total, 64 * 1024, pause_at, pause, stats);
        // With a size the answer can state its content-length; without one HTTP/1.1 has to send it
        // chunked, which the back-pressure test relies on.
        co_return Response::stream(200, p, sized ? std::optional<std::uint64_t>(total) : std::nullopt);
      }
      if (path == "/upload") {
        auto body = co_await req.body.read_all(8 << 20);
        if (!body.ok()) {
          {
            std::lock_guard lock(mu);
            last_body_error = body.error().message;
          }
          // A stalled body is told apart from the other read errors by its kind, not by its text.
          co_return Response::text(body.error().kind == BodyErrorKind::Stalled ? 408 : 400,
                                   body.error().message);
        }
        // Size and byte sum together show lost and altered bytes. The bytes are taken unsigned, so
        // high values add up too: "aaa" answers "3:291".
        std::uint64_t sum = 0;
        for (unsigned char c : *body) sum += c;
        co_return Response::text(200, std::to_string(body->size()) + ":" + std::to_string(sum));
      }
      if (path == "/wait-gone") {
        auto& gone = req.client_gone();
        // Tells the test that the handler is running, so that closing the client cancels a waiting
        // handler and not a request still being read.
        gone_waiting = true;
        while (!gone.cancelled()) co_await sleep_for(5ms);
        gone_seen = true;
        co_return Response::text(200, "late");
      }
      co_return Response::text(404, "");
    };
  }
};

// Short times keep the timeout tests quick. The pauses of 900 and 2000 ms in the stream tests are
// well above them on purpose; raising these values would take the point from those tests.
MuxOptions fast_options() {
  MuxOptions o;
  o.durations.first_byte = 300ms;
  o.durations.header_read = 300ms;
  o.durations.idle = 300ms;
  o.durations.body_stall = 300ms;
  return o;
}

std::filesystem::path write_temp(const std::string& name, const std::string& text) {
  // The process id keeps test processes that run side by side out of each other's files. The same
  // name within one process is overwritten.
  auto dir = std::filesystem::temp_directory_path() / ("mux-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto p = dir / name;
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before a caller hands the path to another program.
  std::ofstream(p, std::ios::binary) << text;
  return p;
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(MuxServe, OnePortAnswersPlainH2cAndTlsWithBothAlpn) {
  Routes routes;
  auto cert = test::make_cert("mux.test");
  auto cert_file = write_temp("cert.pem", cert.cert_pem);
  auto key_file = write_temp("key.pem", cert.key_pem);
  auto certs = std::make_shared<DynamicCertResolver>();
  ASSERT_TRUE(certs->load_certified_key(read_file(cert_file), read_file(key_file)).ok());
  TestServer server(routes.handler(), {}, certs);

  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool tls;
    std::string version;  // curl's %{http_version}
    std::string proto;    // as the handler saw it
  };
  const std::vector<Case> cases = {
      {"plain HTTP/1.1", {}, false, "1.1", "v=11 tls=0"},
      {"h2c prior knowledge", {"--http2-prior-knowledge"}, false, "2", "v=20 tls=0"},
      {"TLS with ALPN h2", {"-k", "--http2"}, true, "2", "v=20 tls=1"},
      {"TLS with ALPN http/1.1", {"-k", "--http1.1"}, true, "1.1", "v=11 tls=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto args = c.args;
    // curl writes this after the body, so the output of one run reads like "hello v=20 ...|200|2"
    // and shows the protocol from both ends.
    args.insert(args.end(), {"-w", "|%{http_code}|%{http_version}", server.url("/hello", c.tls)});
    auto r = run_curl(args);
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_NE(r.out.find("hello " + c.proto + " peer=127.0.0.1 local=127.0.0.1 host=127.0.0.1:" +
                         std::to_string(server.port())),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("|200|" + c.version), std::string::npos) << r.out;
  }
}

TEST(MuxServe, KeepAliveReusesTheConnection) {
  Routes routes;
  TestServer server(routes.handler());
  for (std::string mode : {"--http1.1", "--http2-prior-knowledge"}) {
    SCOPED_TRACE(mode);
    {
      // Both modes share the routes, so ports from the first would otherwise count in the second.
      std::lock_guard lock(routes.mu);
      routes.peer_ports.clear();
    }
    // curl 7.88 cannot reuse an h2c connection across URLs; nghttp can.
    auto r = mode == "--http1.1"
                 ? run_curl({mode, server.url("/hello"), server.url("/hello"), server.url("/hello")})
                 : test::run_program({"nghttp", "-n", server.url("/hello?1"),
                                      server.url("/hello?2"), server.url("/hello?3")});
    ASSERT_EQ(r.exit_code, 0);
    std::lock_guard lock(routes.mu);
    ASSERT_EQ(routes.peer_ports.size(), 3u);
    // Three requests with one distinct client port came over one connection.
    EXPECT_EQ(std::set<std::uint16_t>(routes.peer_ports.begin(), routes.peer_ports.end()).size(), 1u);
  }
}

TEST(MuxServe, HeadAnswersHeadersWithoutBody) {
  Routes routes;
  TestServer server(routes.handler());
  for (std::string mode : {"--http1.1", "--http2-prior-knowledge"}) {
    SCOPED_TRACE(mode);
    auto get = run_curl({mode, server.url("/hello")});
    ASSERT_EQ(get.exit_code, 0);
    auto head = run_curl({mode, "-I", server.url("/hello")});
    ASSERT_EQ(head.exit_code, 0);
    // The text names the peer's address but not its port, so GET and HEAD in the same mode would
    // give bodies of equal length and the GET supplies the number to expect.
    EXPECT_NE(head.out.find("content-length: " + std::to_string(get.out.size()) + "\r\n"),
              std::string::npos)
        << head.out;
    EXPECT_EQ(head.out.find("hello"), std::string::npos) << head.out;
  }
}

TEST(MuxServe, StreamedBodyHonoursBackPressureWithASlowReader) {
  Routes routes;
  auto options = fast_options();
  TestServer server(routes.handler(), options);
  const std::uint64_t total = 48ull << 20;
  RawClient client(server.port(), 8192);
  // The producer also pauses longer than the idle time mid-body: the request
  // is in flight, so the connection stays open.
  client.send("GET /stream?n=" + std::to_string(total) +
              "&pause_at=5&pause=900 HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string head = client.read_until("\r\n\r\n");
  ASSERT_NE(head.find("transfer-encoding: chunked"), std::string::npos) << head;
  // The read for the head may have gone past it; those bytes are the start of the first chunk and
  // must not be lost.
  std::string rest = head.substr(head.find("\r\n\r\n") + 4);
  // De-chunk while reading in small pieces; the server may only run ahead by
  // what socket buffers and one chunk hold.
  std::string pending = rest;
  std::uint64_t got = 0;
  std::uint64_t max_lead = 0;
  bool done = false;
  while (!done) {
    for (;;) {
      auto eol = pending.find("\r\n");
      if (eol == std::string::npos) break;
      std::uint64_t size = std::stoull(pending.substr(0, eol), nullptr, 16);
      // A chunk is taken when its size line, data and closing CRLF are all there. For size line
      // "a" that is 1 + 2 + 10 + 2 = 15 bytes; the final "0" needs 5. Anything shorter waits for
      // the next read.
      if (pending.size() < eol + 2 + size + 2) break;
      for (std::uint64_t i = 0; i < size; ++i)
        ASSERT_EQ(pending[eol + 2 + i], pattern_byte(got + i)) << "at " << got + i;
      got += size;
      pending.erase(0, eol + 2 + size + 2);
      if (size == 0) {
        done = true;
        break;
      }
    }
    if (done) break;
    // Whole chunks are counted as read, so a partly received one still adds to the lead. The
    // subtraction cannot wrap, as a byte is produced before it is sent.
    max_lead = std::max(max_lead, routes.stats->produced.load() - got);
    auto s = client.read_some(4096);
    ASSERT_FALSE(s.empty()) << "closed after " << got;
    pending += s;
  }
  EXPECT_EQ(got, total);
  // A session that pulled without regard to the reader could run ahead by most of the 48 MiB; a
  // third of it is the bound.
  EXPECT_LT(max_lead, 16ull << 20);
  EXPECT_TRUE(routes.stats->finished);
  // 48 MiB in 64 KiB chunks makes 768, and every one of them must come back.
  EXPECT_EQ(routes.stats->recycled.load(), total / (64 * 1024));
}

TEST(MuxServe, StreamedBodySendsItsHeadBeforeTheFirstChunkIsReady) {
  // A stream whose first bytes are late (a torrent piece still on its way)
  // must show the client a live answer at once, not a silent socket.
  Routes routes;
  TestServer server(routes.handler(), fast_options());
  RawClient client(server.port());
  client.send("GET /stream?n=1000&sized=1&pause_at=0&pause=2000 HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string head = client.read_until("\r\n\r\n");
  ASSERT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
  EXPECT_NE(head.find("content-length: 1000"), std::string::npos) << head;
  EXPECT_EQ(routes.stats->produced.load(), 0u) << "the head waited for the first chunk";
  std::string body = head.substr(head.find("\r\n\r\n") + 4);
  // The connection stays open after the answer, so the length and not a close ends this loop.
  while (body.size() < 1000) {
    auto s = client.read_some(4096);
    ASSERT_FALSE(s.empty()) << "closed after " << body.size();
    body += s;
  }
  for (std::size_t i = 0; i < body.size(); ++i) ASSERT_EQ(body[i], pattern_byte(i)) << i;
}

TEST(MuxServe, StreamedBodyOverH2WithPauseLongerThanIdle) {
  Routes routes;
  TestServer server(routes.handler(), fast_options());
  // 96 chunks of 64 KiB, with the pause ahead of the fourth.
  const std::uint64_t total = 6ull << 20;
  auto out = write_temp("h2-stream.bin", "");
  for (bool sized : {false, true}) {
    SCOPED_TRACE(sized);
    auto r = run_curl({"--http2-prior-knowledge", "--limit-rate", "8M", "-o", out.string(),
                       server.url("/stream?n=" + std::to_string(total) + "&pause_at=3&pause=900" +
                                  (sized ? "&sized=1" : ""))});
    ASSERT_EQ(r.exit_code, 0) << r.out;
    auto body = read_file(out);
    ASSERT_EQ(body.size(), total);
    // Samples 1535 offsets instead of all 6 MiB. The step is odd, so the samples run through all
    // positions of the 256-byte pattern.
    for (std::uint64_t i = 0; i < total; i += 4099) ASSERT_EQ(body[i], pattern_byte(i)) << i;
  }
  EXPECT_GT(routes.stats->recycled.load(), 0u);
}

TEST(MuxServe, ClientGoingAwayCancelsProducerAndWaitingHandler) {
  Routes routes;
  TestServer server(routes.handler(), fast_options());
  {
    RawClient client(server.port());
    client.send("GET /stream?n=1000000000 HTTP/1.1\r\nHost: x\r\n\r\n");
    // Body bytes show that the producer has been asked and has registered for the cancel; closing
    // earlier could leave nothing to observe.
    ASSERT_TRUE(read_into_body(client));
    client.close();
  }
  EXPECT_TRUE(wait_for([&] { return routes.stats->saw_gone.load(); }));
  {
    RawClient client(server.port());
    client.send("GET /wait-gone HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(wait_for([&] { return routes.gone_waiting.load(); }));
    client.close();
  }
  EXPECT_TRUE(wait_for([&] { return routes.gone_seen.load(); }));
}

TEST(MuxServe, IdleAndSilentConnectionsAreClosed) {
  Routes routes;
  TestServer server(routes.handler(), fast_options());
  struct Case {
    const char* name;
    std::string send;
  };
  // Each connection stops at a different stage and must be closed from there. The TLS bytes come
  // with their length because a zero byte among them would end a plain C string.
  const std::vector<Case> cases = {
      {"nothing sent", ""},
      {"head never finished", "GET /hello HTTP/1.1\r\nHost: x\r\n"},
      {"TLS hello never finished", std::string("\x16\x03\x01\x00\x40", 5)},
      {"keep-alive after one answer", "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"},
  };
  auto cert = test::make_cert("idle.test");
  // Without a certificate TLS connections are closed anyway, so the unfinished hello would not
  // show that its time limit works.
  ASSERT_TRUE(server.handle().certs()->load_certified_key(cert.cert_pem, cert.key_pem).ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server.port());
    if (!c.send.empty()) client.send(c.send);
    std::string all = client.read_until_close();
    // Tells a close by the server from a read that merely gave up.
    EXPECT_TRUE(client.closed_by_peer());
    if (std::string(c.name) == "keep-alive after one answer")
      EXPECT_NE(all.find("200 OK"), std::string::npos);
    else
      EXPECT_TRUE(all.empty()) << all;
  }
}

TEST(MuxServe, StalledRequestBodyFails) {
  Routes routes;
  TestServer server(routes.handler(), fast_options());
  RawClient client(server.port());
  // Ten of the promised 100 bytes are sent and then nothing, so the handler's read fails after the
  // stall time and its answer carries the error text.
  client.send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n0123456789");
  std::string answer = client.read_until("stalled");
  EXPECT_NE(answer.find("408"), std::string::npos) << answer;
  EXPECT_NE(answer.find("request body stalled"), std::string::npos) << answer;

  // A body that keeps coming is read whole, over both protocols.
  std::string data(300000, 'a');
  auto file = write_temp("upload.bin", data);
  for (std::string mode : {"--http1.1", "--http2-prior-knowledge"}) {
    SCOPED_TRACE(mode);
    auto r = run_curl({mode, "--data-binary", "@" + file.string(), server.url("/upload")});
    // 'a' is 97, so the expected answer is "300000:29100000".
    EXPECT_EQ(r.out, "300000:" + std::to_string(300000ull * 'a'));
  }
}

TEST(MuxServe, TlsWithoutCertificateClosesButPlainWorks) {
  Routes routes;
  TestServer server(routes.handler());
  auto probe = test::tls_probe(server.port(), "any.test", "http/1.1");
  EXPECT_FALSE(probe.handshake_ok);
  // The failed handshake must not stop the listener: a plain request on the same port still works.
  auto r = run_curl({server.url("/hello")});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("tls=0"), std::string::npos);
}

TEST(MuxServe, CertificateReplacedWhileServing) {
  Routes routes;
  auto a = test::make_cert("first.test");
  auto b = test::make_cert("second.test");
  auto certs = std::make_shared<DynamicCertResolver>();
  ASSERT_TRUE(certs->load_certified_key(a.cert_pem, a.key_pem).ok());
  TestServer server(routes.handler(), {}, certs);
  auto before = test::tls_probe(server.port(), "first.test", "h2");
  ASSERT_TRUE(before.handshake_ok);
  EXPECT_EQ(before.common_name, "first.test");
  EXPECT_EQ(before.alpn, "h2");

  // A stream is running on a connection opened with the first certificate.
  RawClient running(server.port());
  running.send("GET /stream?n=100000000 HTTP/1.1\r\nHost: x\r\n\r\n");
  // Waits for the first bytes so that the stream is under way when the certificate changes.
  ASSERT_FALSE(running.read_some().empty());

  ASSERT_TRUE(certs->load_certified_key(b.cert_pem, b.key_pem).ok());
  ASSERT_FALSE(certs->load_certified_key(a.cert_pem, b.key_pem).ok());  // kept: second
  // One certificate is held at a time and given for any server name, so even the first name now
  // gets the second certificate.
  for (const char* sni : {"second.test", "unrelated.example", "first.test"}) {
    SCOPED_TRACE(sni);
    auto after = test::tls_probe(server.port(), sni, "http/1.1", true);
    ASSERT_TRUE(after.handshake_ok);
    EXPECT_EQ(after.common_name, "second.test");
    EXPECT_EQ(after.alpn, "http/1.1");
    // The 404 comes from the routes' last branch, so a request went through to the handler over
    // the new handshake.
    EXPECT_NE(after.response.find("HTTP/1.1 404"), std::string::npos) << after.response;
  }
  EXPECT_FALSE(running.read_some().empty());
}

TEST(MuxServe, StopEndsAcceptLoopAndOpenResponses) {
  Routes routes;
  auto server = std::make_unique<TestServer>(routes.handler());
  RawClient client(server->port());
  client.send("GET /stream?n=100000000 HTTP/1.1\r\nHost: x\r\n\r\n");
  // As in the test of a leaving client, the producer must have registered before the stop for its
  // cancel to be seen.
  ASSERT_TRUE(read_into_body(client));
  EXPECT_EQ(server->handle().open_connections(), 1u);
  server->handle().stop();
  EXPECT_TRUE(client.closed_by_peer());
  EXPECT_TRUE(wait_for([&] { return server->handle().open_connections() == 0; }));
  EXPECT_TRUE(wait_for([&] { return routes.stats->saw_gone.load(); }));
  // The time limit keeps a port that accepts but does not answer from hanging the test; either way
  // curl must fail.
  auto r = run_curl({"--max-time", "5", server->url("/hello")});
  EXPECT_NE(r.exit_code, 0);
}

// As the server runs it: the acceptor on a runtime of several threads.
// Each stop cancels the pending accept while the stop's close is under way;
// the accept loop, resumed on another thread, must not close the acceptor
// at the same moment.
TEST(MuxServe, StopOnAManyThreadedRuntimeClosesTheAcceptorOnce) {
  Routes routes;
  boost::asio::io_context runtime(4);
  // Between rounds the runtime may have nothing pending; without this guard run() would return and
  // the threads would end.
  auto work = boost::asio::make_work_guard(runtime);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { runtime.run(); });
  IoPool pool(1);
  // The race depends on timing, so a single round could pass by luck.
  for (int round = 0; round < 400; ++round) {
    SCOPED_TRACE(round);
    auto acc = bind_listener(runtime, "127.0.0.1", 0);
    ASSERT_TRUE(acc.ok()) << acc.error();
    // Read before the acceptor is moved into the call below. Port 0 lets the system choose a free
    // one for each round.
    const auto port = acc->local_endpoint().port();
    auto handle = spawn_mux(std::move(*acc), port, routes.handler(), nullptr, pool);
    ASSERT_TRUE(handle.ok()) << handle.error();
    // Now and then a connection comes in as the stop goes out.
    std::optional<RawClient> client;
    // Rounds 1, 5, 9 and so on connect, 100 of the 400.
    if (round % 4 == 1) client.emplace(port);
    handle->stop();
    // A connection that still succeeds gives false and is tried again by the wait, so the check
    // passes once nothing listens on the port.
    const auto refused = [port] {
      boost::asio::io_context io;
      boost::asio::ip::tcp::socket probe(io);
      boost::system::error_code ec;
      probe.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
      return ec == boost::asio::error::connection_refused;
    };
    ASSERT_TRUE(wait_for(refused)) << "the acceptor stayed open";
    client.reset();
    ASSERT_TRUE(wait_for([&] { return handle->open_connections() == 0; }));
  }
  pool.stop();
  // Lets run() return when its remaining work is done. The joins must follow, as destroying a
  // joinable thread ends the program.
  work.reset();
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace corvanta::mux
