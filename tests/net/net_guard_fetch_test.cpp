// Guarded fetches against HTTP servers of the test's own on 127.0.0.1, with a
// stub resolver for names: redirects, trust, pinning and body limits.
#include <utility>  // before Asio (g++ 12)

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio.hpp>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "net_guard/fetch.hpp"

namespace corvanta::net_guard {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// A tiny HTTP/1.1 server: one request a connection, the answer made by the
// test. An empty answer holds the connection open without replying.
class LoopbackServer {
 public:
  using Handler = std::function<std::string(const std::string& target)>;

  // Port 0 lets the system pick a free port. The acceptor is already listening when the
  // constructor returns, so a test can connect at once without waiting for the thread.
  explicit LoopbackServer(Handler handler)
      : handler_(std::move(handler)), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    // The accept loop is queued before the thread starts, because io_context::run() returns
    // immediately when it has no work.
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~LoopbackServer() {
    // The accept loop has no end of its own, so join() would block forever without this stop.
    // Joining first also means that no handler runs while the members are destroyed.
    io_.stop();
    thread_.join();
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port()); }
  std::vector<std::string> targets() const {
    // The server thread writes these records while the test thread reads them, so the getters lock
    // and return copies.
    std::lock_guard lock(mutex_);
    return targets_;
  }
  std::string last_head() const {
    std::lock_guard lock(mutex_);
    return last_head_;
  }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      tcp::socket socket = co_await acceptor_.async_accept(asio::use_awaitable);
      // Each connection gets its own coroutine, so one that is slow or held open does not keep the
      // next from being accepted.
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    std::string buffer;
    boost::system::error_code ec;
    co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer), "\r\n\r\n",
                                    asio::redirect_error(asio::use_awaitable, ec));
    // A connection that closes before sending a complete head is not recorded, so targets() lists
    // real requests only.
    if (ec) co_return;
    // The target lies between the first two spaces of the request line. For "GET /api HTTP/1.1"
    // these are at 3 and 8, so four characters from position 4 are taken.
    const auto first_space = buffer.find(' ');
    const auto second_space = buffer.find(' ', first_space + 1);
    const std::string target = buffer.substr(first_space + 1, second_space - first_space - 1);
    {
      // The request is recorded before it is answered, so a test that has the response, or waits
      // on a held connection, can rely on finding it. The block ends the lock before the handler
      // runs and before the next suspension.
      std::lock_guard lock(mutex_);
      targets_.push_back(target);
      // Adding 2 keeps the line break of the last header, so a search for a whole line between
      // line breaks also finds that one.
      last_head_ = buffer.substr(0, buffer.find("\r\n\r\n") + 2);
    }
    const std::string answer = handler_(target);
    if (answer.empty()) {
      // The socket has to move into a member: destroying the local one would close the connection,
      // and the client would see its end instead of silence.
      held_.push_back(std::move(socket));
      co_return;
    }
    // A client may hang up in the middle of an answer, as the body limit tests provoke. The error
    // is taken into ec so that it does not throw.
    co_await asio::async_write(socket, asio::buffer(answer), asio::redirect_error(asio::use_awaitable, ec));
    socket.shutdown(tcp::socket::shutdown_both, ec);
  }

  Handler handler_;
  // Declared before the acceptor and the held sockets, which use it and therefore have to be
  // destroyed first.
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::vector<tcp::socket> held_;
  // Mutable so that the const getters can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> targets_;
  std::string last_head_;
};

// Content-Length is taken from the real body size. Each header in extra has to bring its own line
// break, because the blank line that ends the head follows directly.
std::string reply(int status, const std::string& body, const std::string& extra = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n" + extra + "\r\n" + body;
}
std::string redirect(const std::string& location) { return reply(302, "", "Location: " + location + "\r\n"); }

// Answers names from a table by exact match, so "localhost." with its dot is a separate entry.
// Tests fill the table before they start a lookup, as it has no lock.
class StubLookup final : public NameLookup {
 public:
  std::map<std::string, AddressList> answers;
  // Mutable because lookup() is const, and atomic so that the count holds when lookups come from
  // another thread.
  mutable std::atomic<int> calls{0};
  Result<AddressList, ResolveError> lookup(const std::string& host) const override {
    ++calls;
    auto it = answers.find(host);
    // The text names the host, so a test can recognise the stub's own error when it arrives
    // through the fetch.
    if (it == answers.end()) return err(ResolveError{ResolveError::Kind::Other, "stub knows no " + host});
    return it->second;
  }
};

address fetch_ip(const char* text) { return asio::ip::make_address(text); }

// Runs a coroutine to its end on the calling thread and returns its result. The optional spares T
// a default constructor, and the references captured by the lambda stay valid because io.run()
// returns only when the coroutine is done.
template <class T>
T run(asio::awaitable<T> task) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); }, asio::detached);
  io.run();
  return std::move(*out);
}

class GuardedFetch : public ::testing::Test {
 protected:
  GuardedFetch() {
    stub_ = std::make_shared<StubLookup>();
    // All three names lead to loopback, so differing outcomes come from the trust list and the
    // name rules, not from the address.
    stub_->answers["indexer.test"] = {fetch_ip("127.0.0.1")};
    stub_->answers["evil.test"] = {fetch_ip("127.0.0.1")};
    stub_->answers["localhost."] = {fetch_ip("127.0.0.1")};
    auto built = build_net_guard(pool_.get_executor(), stub_);
    // ASSERT macros return from the function and cannot be used in a constructor, so the result is
    // tested again before it is dereferenced.
    EXPECT_TRUE(built.ok());
    if (built) guard_ = *built;
  }
  // Waits for work still running in the pool before the stub and the guard are destroyed.
  ~GuardedFetch() override { pool_.join(); }

  // Takes the whole indexer path, with redirects and a list of trusted origins. An empty list
  // means that no private target is allowed.
  Result<FetchedBody, FetchError> fetch(const std::string& url, std::vector<UrlOrigin> trusted,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return run(fetch_indexer(guard_, timeout, url, std::move(trusted)));
  }
  // Goes straight to one of the guard's two clients, without a trust list, so a test can choose
  // the private allowance and a small body limit itself.
  Result<HttpResponse, FetchError> send(bool allow_private, const std::string& url, std::uint64_t limit,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    HttpRequest request;
    // The parse result is dereferenced unchecked, so this helper takes well-formed URLs only.
    request.url = *Url::parse(url);
    request.body_limit = limit;
    request.timeout = timeout;
    return run(guard_.client(allow_private).send(std::move(request)));
  }
  // The servers in a test share scheme and host, so the port alone tells their origins apart.
  static UrlOrigin loopback(const LoopbackServer& s) { return {"http", "127.0.0.1", s.port()}; }

  // Declared first and so destroyed last, after the guard that was built on its executor.
  asio::thread_pool pool_{2};
  std::shared_ptr<StubLookup> stub_;
  NetGuard guard_;
};

TEST_F(GuardedFetch, TrustedLoopbackOriginIsFetchedWithOwnHeaders) {
  LoopbackServer server([](const std::string&) { return reply(200, "hello"); });
  auto got = fetch(server.origin() + "/api?t=search", {loopback(server)});
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, "hello");
  const std::string head = server.last_head();
  // The line breaks on both sides make this match a whole header line, not a part of a longer one.
  EXPECT_NE(head.find("\r\nUser-Agent: Corvanta/0.1\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nAccept: application/json, application/xml, text/xml, */*\r\n"), std::string::npos) << head;
}

TEST_F(GuardedFetch, UntrustedLoopbackIsRefusedBeforeAnyRequest) {
  LoopbackServer server([](const std::string&) { return reply(200, "hello"); });
  auto got = fetch(server.origin() + "/api", {});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind, FetchErrorKind::Blocked);
  EXPECT_EQ(got.error().message, "SSRF blocked: target IP 127.0.0.1 is not allowed");
  // The client without the private allowance refuses by itself, so the protection does not depend
  // on going through fetch_indexer.
  auto direct = send(false, server.origin() + "/api", 100);
  ASSERT_FALSE(direct.ok());
  EXPECT_EQ(direct.error().kind, FetchErrorKind::Blocked);
  // Neither attempt reached the server, so the refusal comes before a request is sent.
  EXPECT_TRUE(server.targets().empty());
}

// An error status is no fetch error: the caller receives the 503 together with its body and
// decides what it means.
TEST_F(GuardedFetch, FinalStatusesComeBackWithTheirBody) {
  LoopbackServer server([](const std::string&) { return reply(503, "busy"); });
  auto got = fetch(server.origin() + "/", {loopback(server)});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->status, 503);
  EXPECT_EQ(got->body, "busy");
}

TEST_F(GuardedFetch, SixRedirectsAreFollowedTheSeventhIsRefused) {
  LoopbackServer server([](const std::string& target) {
    // Dropping the three characters of "/r/" leaves the number of redirects still to come.
    const int n = std::stoi(target.substr(3));
    return n == 0 ? reply(200, "end") : redirect("/r/" + std::to_string(n - 1));
  });
  auto six = fetch(server.origin() + "/r/6", {loopback(server)});
  ASSERT_TRUE(six.ok()) << six.error().message;
  EXPECT_EQ(six->body, "end");
  // Six redirects and the final answer make seven requests.
  EXPECT_EQ(server.targets().size(), 7u);

  auto seven = fetch(server.origin() + "/r/7", {loopback(server)});
  ASSERT_FALSE(seven.ok());
  EXPECT_EQ(seven.error().kind, FetchErrorKind::Upstream);
  EXPECT_EQ(seven.error().message, "too many redirects from indexer");
  // The second fetch asks for /r/7 down to /r/1, seven more requests. The answer to /r/1 is the
  // seventh redirect, which is refused, so /r/0 is not requested again.
  EXPECT_EQ(server.targets().size(), 14u);
}

TEST_F(GuardedFetch, RedirectTargets) {
  // Declared before the redirecting server, whose handler refers to its URL, and so destroyed
  // after it.
  LoopbackServer other([](const std::string&) { return reply(200, "other"); });
  const std::string other_url = other.origin() + "/x";
  LoopbackServer server([&](const std::string& target) -> std::string {
    // A 304 takes the redirect path too, and without a Location it ends in an error instead of a
    // result.
    if (target == "/nolocation") return reply(304, "");
    if (target == "/blank") return reply(301, "", "Location:   \r\n");
    if (target == "/ftp") return redirect("ftp://127.0.0.1/file");
    if (target == "/away") return redirect(other_url);
    // Resolved against /a/b/, the two steps up lead to the root, so the target is /done.
    if (target == "/a/b/rel") return redirect("../../done");
    // Announces 999999999 bytes and sends none. A client that read or measured the body before
    // following the redirect would fail here.
    if (target == "/bigredirect") return "HTTP/1.1 302 X\r\nLocation: /done\r\nContent-Length: 999999999\r\n\r\n";
    if (target == "/done") return reply(200, "done");
    return reply(404, "");
  });
  const std::vector<UrlOrigin> trusted{loopback(server)};
  struct Case {
    const char* path;
    FetchErrorKind kind;
    const char* message;  // nullptr: ends at /done
  };
  // The cases hold plain pointers, so the text needs a named string that outlives the table.
  const std::string blocked_loopback = "SSRF blocked: target IP 127.0.0.1 is not allowed";
  const Case cases[] = {
      {"/nolocation", FetchErrorKind::Upstream, "redirect missing Location header"},
      {"/blank", FetchErrorKind::Upstream, "redirect missing Location header"},
      {"/ftp", FetchErrorKind::Blocked, "unsupported URL scheme: ftp"},
      // another port is another origin: the allowance is gone for that hop
      {"/away", FetchErrorKind::Blocked, blocked_loopback.c_str()},
      {"/a/b/rel", FetchErrorKind::Upstream, nullptr},
      // a redirect's body is never read, whatever it declares
      {"/bigredirect", FetchErrorKind::Upstream, nullptr},
  };
  for (const Case& c : cases) {
    auto got = fetch(server.origin() + c.path, trusted);
    // Rows without a message have to end at /done, and their kind is not looked at.
    if (c.message == nullptr) {
      ASSERT_TRUE(got.ok()) << c.path << ": " << got.error().message;
      EXPECT_EQ(got->body, "done") << c.path;
    } else {
      ASSERT_FALSE(got.ok()) << c.path;
      EXPECT_EQ(got.error().kind, c.kind) << c.path;
      EXPECT_EQ(got.error().message, c.message) << c.path;
    }
  }
  // The /away hop was refused before a request went to the other server.
  EXPECT_TRUE(other.targets().empty());
}

TEST_F(GuardedFetch, NamesGoThroughTheResolverAndArePinnedToItsAnswer) {
  LoopbackServer server([](const std::string&) { return reply(200, "named"); });
  const std::string port = std::to_string(server.port());
  // The system resolver knows no such name: only the pinned answer can reach the server.
  auto trusted = fetch("http://indexer.test:" + port + "/api", {{"http", "indexer.test", server.port()}});
  ASSERT_TRUE(trusted.ok()) << trusted.error().message;
  EXPECT_EQ(trusted->body, "named");
  // One fetch makes one lookup. The address that was checked is the one connected to, which leaves
  // no second answer that could differ.
  EXPECT_EQ(stub_->calls.load(), 1);
  // The connection goes to the pinned address, but the Host header keeps the name and port of the
  // URL.
  EXPECT_NE(server.last_head().find("\r\nHost: indexer.test:" + port + "\r\n"), std::string::npos);

  struct Case {
    const char* host;
    FetchErrorKind kind;
    std::string message;
  };
  // LocalHost is refused by name, ignoring case: the stub has no such entry, and its own error
  // does not appear. With the trailing dot the name does reach the resolver and is refused for its
  // address instead.
  const Case cases[] = {
      {"evil.test", FetchErrorKind::Blocked, "SSRF blocked: evil.test resolved to a forbidden address"},
      {"localhost.", FetchErrorKind::Blocked, "SSRF blocked: localhost. resolved to a forbidden address"},
      {"LocalHost", FetchErrorKind::Blocked, "SSRF blocked: localhost is not allowed"},
      {"nowhere.test", FetchErrorKind::Upstream, "stub knows no nowhere.test"},
  };
  for (const Case& c : cases) {
    auto got = fetch(std::string("http://") + c.host + ":" + port + "/api", {});
    ASSERT_FALSE(got.ok()) << c.host;
    EXPECT_EQ(got.error().kind, c.kind) << c.host;
    EXPECT_EQ(got.error().message, c.message) << c.host;
  }
  // The one request is the trusted fetch from above. None of the refused hosts led to another.
  EXPECT_EQ(server.targets().size(), 1u);
}

TEST_F(GuardedFetch, BodyLimits) {
  // /chunked sends two chunks of 10 bytes and /unframed 20 bytes ended by the close. Neither
  // declares a length, so their excess shows only while reading. /huge declares 8388609 bytes and
  // sends three.
  LoopbackServer server([](const std::string& target) -> std::string {
    if (target == "/len16") return reply(200, std::string(16, 'a'));
    if (target == "/len17") return reply(200, std::string(17, 'a'));
    if (target == "/chunked")
      return "HTTP/1.1 200 X\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
             "a\r\n0123456789\r\na\r\n0123456789\r\n0\r\n\r\n";
    if (target == "/unframed") return "HTTP/1.1 200 X\r\nConnection: close\r\n\r\n" + std::string(20, 'b');
    if (target == "/huge") return "HTTP/1.1 200 X\r\nContent-Length: 8388609\r\n\r\nabc";
    if (target == "/exact") return reply(200, std::string(8388608, 'c'));
    return reply(404, "");
  });
  const std::string base = server.origin();
  // The limit is inclusive, so 16 bytes pass a limit of 16.
  auto exact = send(true, base + "/len16", 16);
  ASSERT_TRUE(exact.ok()) << exact.error().message;
  EXPECT_EQ(exact->body.size(), 16u);

  struct Case {
    const char* path;
    const char* message;
  };
  // The message tells the two checks apart: /len17 is refused by its declared length, the others
  // by the bytes that arrived.
  const Case cases[] = {
      {"/len17", "response Content-Length 17 exceeds 16 byte limit"},
      {"/chunked", "response body exceeded 16 byte limit"},
      {"/unframed", "response body exceeded 16 byte limit"},
  };
  for (const Case& c : cases) {
    auto got = send(true, base + c.path, 16);
    ASSERT_FALSE(got.ok()) << c.path;
    EXPECT_EQ(got.error().kind, FetchErrorKind::TooLarge) << c.path;
    EXPECT_EQ(got.error().message, c.message) << c.path;
  }

  // Indexer fetches have a fixed limit of 8388608 bytes, which is 8 x 1024 x 1024. A body of
  // exactly that size comes back whole, and one declared byte more is refused.
  auto indexer_exact = fetch(base + "/exact", {loopback(server)});
  ASSERT_TRUE(indexer_exact.ok()) << indexer_exact.error().message;
  EXPECT_EQ(indexer_exact->body.size(), 8388608u);
  auto indexer_huge = fetch(base + "/huge", {loopback(server)});
  ASSERT_FALSE(indexer_huge.ok());
  EXPECT_EQ(indexer_huge.error().message, "response Content-Length 8388609 exceeds 8388608 byte limit");
}

TEST_F(GuardedFetch, ProxyVariablesOfTheEnvironmentAreNotUsed) {
  LoopbackServer server([](const std::string&) { return reply(200, "direct"); });
  const char* names[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "all_proxy", "ALL_PROXY"};
  // A client that followed these variables would connect to port 9 instead of the test's server,
  // and the fetch would not return "direct".
  for (const char* name : names) ::setenv(name, "http://127.0.0.1:9", 1);
  auto got = send(true, server.origin() + "/", 100);
  // Cleared before the first assertion, because a failing ASSERT returns at once and would leave
  // the variables set for later tests.
  for (const char* name : names) ::unsetenv(name);
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_EQ(got->body, "direct");
}

TEST_F(GuardedFetch, ASilentServerEndsInUpstreamTimeout) {
  // An empty answer makes the server hold the connection, so only the 300ms limit can end the
  // request.
  LoopbackServer server([](const std::string&) { return std::string(); });
  auto got = send(true, server.origin() + "/", 100, std::chrono::milliseconds(300));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind, FetchErrorKind::Upstream);
  // Leaves out the first letter so that both "Timeout" and "timeout" match.
  EXPECT_NE(got.error().message.find("imeout"), std::string::npos) << got.error().message;
}

TEST_F(GuardedFetch, ARaisedTokenEndsTheTransferOfASilentServer) {
  LoopbackServer server([](const std::string&) { return std::string(); });
  async::CancelSignal cancel;
  // run() blocks until the request ends, so it needs its own thread while this one raises the
  // token.
  auto sending = std::async(std::launch::async, [&] {
    HttpRequest request;
    request.url = *Url::parse(server.origin() + "/held");
    // Far longer than the test should take, so an early end has to come from the token.
    request.timeout = std::chrono::seconds(60);
    request.cancel = cancel.token();
    return run(guard_.client(true).send(std::move(request)));
  });
  // Waits up to about ten seconds for the request to arrive, so that the cancel hits a transfer in
  // progress and not one that has yet to start.
  for (int i = 0; i < 10000 && server.targets().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(server.targets().size(), 1u);
  cancel.cancel();
  auto got = sending.get();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind, FetchErrorKind::Upstream);
  EXPECT_EQ(got.error().message, "request cancelled");
}

TEST_F(GuardedFetch, AGatedRequestWaitsForItsTurnWithinItsOwnLimitOrItsOwnWait) {
  LoopbackServer silent([](const std::string&) { return std::string(); });
  LoopbackServer answering([](const std::string&) { return reply(200, "ok"); });
  // With a single slot, one held request is enough to make the next one queue.
  auto gate = TransferGate::create(TransferShares{.slots = 1});
  auto gated = build_net_guard(pool_.get_executor(), stub_, gate);
  ASSERT_TRUE(gated.ok());
  // The default token belongs to no signal, so only the holding request can be cancelled.
  auto request = [](const std::string& url, std::chrono::milliseconds limit, async::CancelToken cancel = {}) {
    HttpRequest r;
    r.url = *Url::parse(url);
    r.timeout = limit;
    r.cancel = std::move(cancel);
    return r;
  };
  async::CancelSignal release;
  // Takes the only slot and keeps it, because the silent server does not answer. The slot comes
  // free when release is raised.
  auto holding = std::async(std::launch::async, [&] {
    return run(gated->client(true).send(request(silent.origin() + "/", std::chrono::seconds(60), release.token())));
  });
  for (int i = 0; i < 10000 && silent.targets().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The request has reached the server by now, so the slot is known to be taken before the others
  // are sent.
  ASSERT_EQ(gate->counts().running, 1u);
  // Its whole limit passes in the queue: a busy refusal, no transfer.
  auto late = run(gated->client(true).send(request(answering.origin() + "/", std::chrono::milliseconds(300))));
  ASSERT_FALSE(late.ok());
  // Waiting out the queue is reported as Busy, unlike a server that does not answer in time, which
  // is Upstream.
  EXPECT_EQ(late.error().kind, FetchErrorKind::Busy);
  EXPECT_EQ(late.error().message, "no outbound request slot came free in time");
  EXPECT_TRUE(answering.targets().empty());
  // A request that gave up has left the queue and cannot be granted a slot later.
  EXPECT_EQ(gate->counts().queued, 0u);

  // With a wait of its own, a slot granted after more than the time-out
  // still gets the whole time-out for its transfer.
  constexpr auto kTransferLimit = std::chrono::milliseconds(500);
  auto patient = std::async(std::launch::async, [&] {
    HttpRequest r = request(answering.origin() + "/patient", kTransferLimit);
    // Without this value the time-out also covers the wait in the queue, as the 300ms request
    // showed.
    r.slot_wait = std::chrono::seconds(60);
    return run(gated->client(true).send(std::move(r)));
  });
  for (int i = 0; i < 10000 && gate->counts().queued == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(gate->counts().queued, 1u);
  // Held in the queue for longer than its time-out.
  const auto queued_at = std::chrono::steady_clock::now();
  // Waits for 2 x 500 = 1000ms. If queue time counted against the transfer limit, the request
  // would already have expired when its slot came.
  while (std::chrono::steady_clock::now() < queued_at + 2 * kTransferLimit)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Ends the holding transfer, and its slot passes to the queued request.
  release.cancel();
  auto granted_late = patient.get();
  ASSERT_TRUE(granted_late.ok()) << granted_late.error().message;
  EXPECT_EQ(granted_late->body, "ok");
  EXPECT_EQ(holding.get().error().message, "request cancelled");
  // The slot has to be free again after a cancelled and a completed transfer, or this request
  // would end as Busy.
  auto next = run(gated->client(true).send(request(answering.origin() + "/", std::chrono::seconds(10))));
  ASSERT_TRUE(next.ok()) << next.error().message;
  EXPECT_EQ(next->body, "ok");
  EXPECT_EQ(gate->counts().running, 0u);
}

// An address that cannot be parsed counts as Blocked, not as an upstream failure. The prefix alone
// is compared because the parser's own text follows it.
TEST_F(GuardedFetch, UnparsableIndexerUrl) {
  auto got = fetch("  not a url  ", {});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind, FetchErrorKind::Blocked);
  EXPECT_EQ(got.error().message.rfind("invalid indexer URL: ", 0), 0u) << got.error().message;
}

TEST(NetGuardResolver, EveryAddressOfAnAnswerIsChecked) {
  auto stub = std::make_shared<StubLookup>();
  stub->answers["mixed.test"] = {fetch_ip("203.0.113.5"), fetch_ip("127.0.0.1")};
  stub->answers["public.test"] = {fetch_ip("203.0.113.5"), fetch_ip("2001:4860::8888")};
  stub->answers["private.test"] = {fetch_ip("10.0.0.1"), fetch_ip("::1")};
  stub->answers["meta.test"] = {fetch_ip("10.0.0.1"), fetch_ip("169.254.169.254")};
  stub->answers["empty.test"] = {};
  struct Case {
    const char* host;
    bool allow_private;
    // Empty means that the lookup has to succeed.
    std::optional<ResolveError::Kind> error;
    const char* message;
    const char* refused = "";  // the address the log names and the message does not
  };
  const Case cases[] = {
      {"mixed.test", false, ResolveError::Kind::PermissionDenied,
       "SSRF blocked: mixed.test resolved to a forbidden address", "127.0.0.1"},
      {"mixed.test", true, std::nullopt, ""},
      {"public.test", false, std::nullopt, ""},
      {"private.test", false, ResolveError::Kind::PermissionDenied,
       "SSRF blocked: private.test resolved to a forbidden address", "10.0.0.1"},
      {"private.test", true, std::nullopt, ""},
      {"meta.test", true, ResolveError::Kind::PermissionDenied,
       "SSRF blocked: meta.test resolved to a forbidden address", "169.254.169.254"},
      {"empty.test", true, ResolveError::Kind::NotFound, "DNS resolution returned no addresses for empty.test"},
      {"unknown.test", true, ResolveError::Kind::Other, "stub knows no unknown.test"},
  };
  for (const Case& c : cases) {
    GuardedResolver resolver(c.allow_private, stub);
    ::testing::internal::CaptureStderr();
    auto got = resolver.resolve(c.host);
    // Ends the capture before the first assertion, since a failing ASSERT returns early and would
    // leave stderr redirected.
    const std::string log = ::testing::internal::GetCapturedStderr();
    if (*c.refused) {
      ASSERT_FALSE(got.ok()) << c.host;
      // The caller's message names only the host, while the log names the refused address, so what
      // a name resolves to is not passed on.
      EXPECT_EQ(got.error().message.find(c.refused), std::string::npos) << got.error().message;
      EXPECT_NE(log.find(std::string(c.host) + " resolved to forbidden IP " + c.refused), std::string::npos) << log;
    }
    if (!c.error) {
      ASSERT_TRUE(got.ok()) << c.host;
      // An accepted answer comes back complete and in its original order.
      EXPECT_EQ(*got, stub->answers[c.host]) << c.host;
    } else {
      ASSERT_FALSE(got.ok()) << c.host;
      EXPECT_EQ(got.error().kind, *c.error) << c.host;
      EXPECT_EQ(got.error().message, c.message) << c.host;
    }
  }
}

// Uses the machine's own resolver, so it relies on localhost resolving to loopback addresses
// there.
TEST(NetGuardResolver, SystemLookupOfLocalhostIsRefusedWithoutAllowance) {
  auto found = system_lookup()->lookup("localhost");
  ASSERT_TRUE(found.ok()) << found.error().message;
  ASSERT_FALSE(found->empty());
  for (const address& a : *found) EXPECT_TRUE(a.is_loopback()) << a.to_string();
  auto refused = GuardedResolver(false, system_lookup()).resolve("localhost");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, ResolveError::Kind::PermissionDenied);
}

TEST(NetGuardErrors, ClassificationLocationAndLimits) {
  // A resolver error decides before the outer text does, so its message is returned instead of
  // "wrapped text".
  EXPECT_EQ(classify_fetch_error({ResolveError{ResolveError::Kind::PermissionDenied, "SSRF blocked: a resolved"},
                                  "wrapped text", std::nullopt})
                .message,
            "SSRF blocked: a resolved");
  // Without a resolver error, the words "SSRF blocked" anywhere in the text are enough to make the
  // kind Blocked.
  EXPECT_EQ(classify_fetch_error({std::nullopt, "proxy said SSRF blocked here", std::nullopt}).kind,
            FetchErrorKind::Blocked);
  EXPECT_EQ(classify_fetch_error({ResolveError{ResolveError::Kind::TimedOut, "DNS resolution timed out for x"},
                                  "DNS resolution timed out for x", std::nullopt})
                .kind,
            FetchErrorKind::Upstream);

  struct LocationCase {
    std::optional<std::string> location;
    std::optional<std::string> target;
  };
  // Surrounding blanks are trimmed, and a value that is then empty counts as missing. So does one
  // with a control character or a byte outside ASCII, which gives all failures the same message.
  const LocationCase locations[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"  /next?a=1  ", "/next?a=1"},
      {"/bad\x01", std::nullopt},
      {"/caf\xc3\xa9", std::nullopt},
  };
  for (const LocationCase& c : locations) {
    HttpResponse response;
    response.status = 302;
    // The name is stored in lower case. A row without a value adds no header at all, which differs
    // from an empty one.
    if (c.location) response.headers.emplace_back("location", *c.location);
    auto got = redirect_location(response);
    if (c.target) {
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(*got, *c.target);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message, "redirect missing Location header");
    }
  }

  EXPECT_TRUE(check_declared_length(100, 100).ok());
  EXPECT_EQ(check_declared_length(101, 100).error().message, "response Content-Length 101 exceeds 100 byte limit");
  std::string held(60, 'x');
  // 60 + 40 = 100 just fits. At the full limit an empty piece is still accepted, while one more
  // byte would make 101.
  EXPECT_TRUE(append_within_limit(held, std::string(40, 'y'), 100).ok());
  EXPECT_EQ(held.size(), 100u);
  EXPECT_TRUE(append_within_limit(held, "", 100).ok());
  auto over = append_within_limit(held, "z", 100);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().kind, FetchErrorKind::TooLarge);
  EXPECT_EQ(over.error().message, "response body exceeded 100 byte limit");
  // The refused piece was not appended, not even in part.
  EXPECT_EQ(held.size(), 100u);
}

TEST(NetGuardErrors, ApiErrorStatuses) {
  // An upstream status is not passed on: a 404 from there becomes a 502. Only the two refusals for
  // lack of capacity, 429 and 503, tell the client when to retry.
  const struct {
    FetchError error;
    std::uint16_t status;
    std::optional<std::uint32_t> retry_after;
  } cases[] = {
      {FetchError::blocked("b"), 400, std::nullopt},
      {FetchError::too_large("t"), 400, std::nullopt},
      {FetchError::bad_status(404, "s"), 502, std::nullopt},
      {FetchError::upstream("u"), 502, std::nullopt},
      {FetchError::crowded("c"), 429, kFetchRetryAfterSecs},
      {FetchError::busy("q"), 503, kFetchRetryAfterSecs},
  };
  for (const auto& c : cases) {
    const ApiError e = api_error_from_fetch(c.error);
    EXPECT_EQ(e.status, c.status) << c.error.message;
    EXPECT_EQ(e.message, c.error.message);
    EXPECT_EQ(e.retry_after_secs, c.retry_after) << c.error.message;
  }
}

}  // namespace
}  // namespace corvanta::net_guard
