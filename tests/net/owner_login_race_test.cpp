// The owner-login throttle against guesses sent at once through the real
// listener, over HTTP/2 and over HTTP/1.1 from one client: only as many
// wrong passwords are ever checked as the throttle allows, the rest are
// refused unchecked, and the right password works once the window passed.
// Other clients' guesses never lock the owner out, and behind a trusted
// proxy a client cannot pick its own key with a forwarded line of its own.
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <span>

#include "auth/access_layer.hpp"
#include "auth/password_pool.hpp"
#include "db/owner_password.hpp"
#include "lib/base64.hpp"
#include "net/h2_test_client.hpp"
#include "net/mux_test_support.hpp"

namespace corvanta::auth {
namespace {

using Clock = LoginThrottle::Clock;
using mux::test::H2Client;
using mux::test::RawClient;
using mux::test::TestServer;

constexpr int kGuesses = 500;
constexpr unsigned kAllowedFailures = 10;

std::string basic_header(const std::string& user_pass) {
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(user_pass.data()), user_pass.size());
  return "Basic " + base64_encode(bytes);
}

struct GuessTally {
  unsigned checked_wrong = 0;  // 401: the password was checked and wrong
  unsigned refused = 0;        // 429 with Retry-After
  unsigned other = 0;
};

struct GuardOptions {
  bool trust_proxy = false;  // TRUST_PROXY=1: loopback is a trusted proxy
  std::optional<boost::asio::any_io_executor> password_pool;  // the server's own when unset
};

// The access layer with a stored password in front of a route that answers
// 200, on a loopback listener, with a clock the test moves.
class GuardedServer {
 public:
  explicit GuardedServer(GuardOptions options = {}) {
    auto verifier = make_password_verifier("right-password");
    if (!verifier) throw std::runtime_error(verifier.error());
    CorvantaSettings settings = settings_defaults();
    settings.authPassword = *verifier;
    settings.authPasswordOverridden = true;
    auto shared = std::make_shared<const CorvantaSettings>(std::move(settings));
    AccessLayerSources sources;
    sources.config.trust_proxy = options.trust_proxy;
    sources.settings = [shared] { return shared; };
    sources.viewer_secret = "viewer-secret";
    sources.password_pool = options.password_pool ? *options.password_pool : password_hash_executor();
    sources.login_clock = [this] { return Clock::time_point(Clock::duration(now_ticks_.load())); };
    auto layer = std::make_shared<AccessLayer>(std::move(sources), std::vector<std::string>{});
    server_.emplace(access_middleware(std::move(layer), [](mux::Request) -> boost::asio::awaitable<mux::Response> {
      co_return mux::Response::text(200, "in");
    }));
  }
  std::uint16_t port() const { return server_->port(); }
  void advance(std::chrono::seconds d) { now_ticks_ += std::chrono::duration_cast<Clock::duration>(d).count(); }

 private:
  std::atomic<Clock::rep> now_ticks_{Clock::duration(std::chrono::hours(1)).count()};
  std::optional<TestServer> server_;
};

// Status of one HTTP/1.1 request from the answer's status line; 0 when none.
// `lines`: more header lines, each ending in CRLF.
unsigned h1_status(std::uint16_t port, const std::string& authorization, const std::string& lines = "") {
  RawClient c(port);
  c.send("GET /probe HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + authorization + "\r\n" + lines +
         "Connection: close\r\n\r\n");
  std::string reply = c.read_until_close();
  if (reply.rfind("HTTP/1.1 ", 0) != 0 || reply.size() < 12) return 0;
  return static_cast<unsigned>(std::stoul(reply.substr(9, 3)));
}

// Requests over HTTP/2, `per_connection` streams a connection, all of them
// sent before any answer is awaited.
class H2Guesses {
 public:
  using Fields = std::vector<std::pair<std::string, std::string>>;
  H2Guesses(std::uint16_t port, const std::vector<Fields>& requests, std::size_t per_connection) {
    for (std::size_t i = 0; i < requests.size(); ++i) {
      if (i % per_connection == 0) {
        clients_.push_back(std::make_unique<H2Client>(port));
        streams_.emplace_back();
      }
      streams_.back().push_back(clients_.back()->request("GET", "/probe", requests[i]));
    }
    for (auto& client : clients_) EXPECT_TRUE(client->ping_round_trip());
  }
  // Reads what has come for about `ms` on each connection.
  void pump(int ms) {
    for (auto& client : clients_) client->pump_until([] { return false; }, ms);
  }
  int answered() {
    int n = 0;
    for (std::size_t c = 0; c < clients_.size(); ++c)
      for (auto id : streams_[c]) n += clients_[c]->stream(id).closed;
    return n;
  }
  // Waits for every answer and counts them; `refusal_body` is checked on each 429.
  GuessTally finish(const std::function<void(const std::string& refusal_body)>& refusal_body = {}) {
    GuessTally tally;
    for (std::size_t c = 0; c < clients_.size(); ++c) {
      H2Client& client = *clients_[c];
      EXPECT_TRUE(client.pump_until([&] {
        for (auto id : streams_[c])
          if (!client.stream(id).closed) return false;
        return true;
      }));
      for (auto id : streams_[c]) {
        const auto& s = client.stream(id);
        if (s.status == 429 && refusal_body) refusal_body(s.body);
        (s.status == 401 ? tally.checked_wrong : s.status == 429 ? tally.refused : tally.other)++;
      }
    }
    return tally;
  }

 private:
  std::vector<std::unique_ptr<H2Client>> clients_;
  std::vector<std::vector<std::int32_t>> streams_;
};

// 5 connections with 100 streams each, every stream a different wrong guess.
GuessTally guess_over_h2(std::uint16_t port) {
  std::vector<H2Guesses::Fields> guesses;
  for (int i = 0; i < kGuesses; ++i)
    guesses.push_back({{"authorization", basic_header("admin:wrong-" + std::to_string(i))}});
  return H2Guesses(port, guesses, 100).finish();
}

// 50 connections with 10 pipelined requests each.
GuessTally guess_over_h1(std::uint16_t port) {
  constexpr int kConnections = 50;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int c = 0; c < kConnections; ++c) {
    clients.push_back(std::make_unique<RawClient>(port));
    std::string batch;
    for (int i = 0; i < kGuesses / kConnections; ++i) {
      bool last = i + 1 == kGuesses / kConnections;
      batch += "GET /probe HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " +
               basic_header("admin:wrong-" + std::to_string(c * 10 + i)) + "\r\n" +
               (last ? "Connection: close\r\n" : "") + "\r\n";
    }
    clients.back()->send(batch);
  }
  GuessTally tally;
  for (auto& client : clients) {
    std::string replies = client->read_until_close();
    for (std::size_t at = replies.find("HTTP/1.1 "); at != std::string::npos;
         at = replies.find("HTTP/1.1 ", at + 1)) {
      std::string status = replies.substr(at + 9, 3);
      (status == "401" ? tally.checked_wrong : status == "429" ? tally.refused : tally.other)++;
    }
  }
  return tally;
}

TEST(LoginRace, GuessesSentAtOnceAreCheckedOnlyUpToTheLimit) {
  struct Case {
    const char* transport;
    std::function<GuessTally(std::uint16_t)> send;
  };
  for (const Case& c : {Case{"HTTP/2", guess_over_h2}, Case{"HTTP/1.1", guess_over_h1}}) {
    SCOPED_TRACE(c.transport);
    GuardedServer server;
    GuessTally tally = c.send(server.port());
    EXPECT_LE(tally.checked_wrong, kAllowedFailures);
    EXPECT_EQ(tally.checked_wrong + tally.refused, static_cast<unsigned>(kGuesses));
    EXPECT_EQ(tally.other, 0u);
    // A client has but a few checks under way at once: guesses one after
    // another use up the rest of its failures.
    for (unsigned i = tally.checked_wrong; i < kAllowedFailures; ++i)
      EXPECT_EQ(h1_status(server.port(), basic_header("admin:wrong-again-" + std::to_string(i))), 401u);
    // The right password waits for the window like any other guess.
    EXPECT_EQ(h1_status(server.port(), basic_header("admin:right-password")), 429u);
    server.advance(std::chrono::seconds(301));
    EXPECT_EQ(h1_status(server.port(), basic_header("admin:right-password")), 200u);
  }
}

// Password checks run here; once shut, every check that reached a slot stays
// in it until open() is called.
class HeldPool {
 public:
  ~HeldPool() {
    open();
    pool_.join();
  }
  boost::asio::any_io_executor executor() { return pool_.get_executor(); }
  void shut() {
    for (int i = 0; i < kThreads; ++i) boost::asio::post(pool_, [gate = gate_] { gate.wait(); });
  }
  void open() {
    if (!opened_.exchange(true)) open_.set_value();
  }

 private:
  static constexpr int kThreads = kPasswordHashThreads;  // as many as the throttle's slots
  boost::asio::thread_pool pool_{kThreads};
  std::promise<void> open_;
  std::shared_future<void> gate_ = open_.get_future().share();
  std::atomic<bool> opened_{false};
};

std::string error_text(const std::string& body) {
  auto at = body.find("\"error\":\"");
  if (at == std::string::npos) return {};
  at += 9;
  return body.substr(at, body.find('"', at) - at);
}

TEST(LoginRace, TheOwnersVerifiedPasswordAnswersWhileManyOthersGuess) {
  constexpr int kAddresses = 64, kGuessesEach = 9, kPerConnection = 96;
  constexpr int kTotal = kAddresses * kGuessesEach;
  // The throttle's bounds: checks in their slots (one a thread) and checks
  // queued for one.
  constexpr int kSlots = kPasswordHashThreads, kQueue = 128;
  HeldPool pool;
  GuardedServer server({true, pool.executor()});
  const std::string owner = basic_header("admin:right-password");
  ASSERT_EQ(h1_status(server.port(), owner), 200u);  // now verified

  // 64 addresses behind the trusted proxy, 9 wrong guesses each (below their
  // own limit), all at once, while no check can finish.
  pool.shut();
  std::vector<H2Guesses::Fields> guesses;
  for (int g = 0; g < kTotal; ++g)
    guesses.push_back({{"authorization", basic_header("admin:wrong-" + std::to_string(g))},
                       {"x-forwarded-for", "198.51.100." + std::to_string(g % kAddresses + 1)}});
  H2Guesses flood(server.port(), guesses, kPerConnection);
  // Every guess beyond the slots and the queue has had its answer: both are full.
  for (int round = 0; flood.answered() < kTotal - kSlots - kQueue; ++round) {
    ASSERT_LT(round, 1000) << flood.answered() << " answered";
    flood.pump(20);
  }
  EXPECT_EQ(h1_status(server.port(), owner), 200u);

  pool.open();
  // None of them has failed logins: a refusal says it is for room.
  GuessTally tally = flood.finish([](const std::string& body) {
    EXPECT_EQ(error_text(body), "Too many logins being checked; try again");
  });
  EXPECT_GE(tally.checked_wrong, static_cast<unsigned>(kSlots));
  EXPECT_EQ(tally.checked_wrong + tally.refused, static_cast<unsigned>(kTotal));
  EXPECT_EQ(tally.other, 0u);
  EXPECT_EQ(h1_status(server.port(), owner), 200u);
}

// A proxy that appends its own X-Forwarded-For line leaves the client's own
// line first: the key is the last entry over all lines, so a new first line
// on every guess changes nothing.
TEST(LoginRace, GuessesWithTheirOwnFirstForwardedLineAreThrottledAfterTen) {
  const std::string proxy_line = "203.0.113.50";
  struct Transport {
    const char* name;
    std::function<unsigned(std::uint16_t, const std::string& auth, const std::string& first_line)> send;
  };
  const Transport transports[] = {
      {"HTTP/1.1",
       [&](std::uint16_t port, const std::string& auth, const std::string& first_line) {
         return h1_status(port, auth,
                          "X-Forwarded-For: " + first_line + "\r\nX-Forwarded-For: " + proxy_line + "\r\n");
       }},
      {"HTTP/2",
       [&](std::uint16_t port, const std::string& auth, const std::string& first_line) {
         H2Client client(port);
         auto id = client.request(
             "GET", "/probe",
             {{"authorization", auth}, {"x-forwarded-for", first_line}, {"x-forwarded-for", proxy_line}});
         EXPECT_TRUE(client.pump_until([&] { return client.stream(id).closed; }));
         return client.stream(id).status;
       }},
  };
  for (const auto& t : transports) {
    SCOPED_TRACE(t.name);
    GuardedServer server({true, std::nullopt});
    std::vector<unsigned> statuses;
    for (int i = 0; i < 12; ++i)
      statuses.push_back(t.send(server.port(), basic_header("admin:wrong-" + std::to_string(i)),
                                "198.51.100." + std::to_string(i + 1)));
    std::vector<unsigned> expected(10, 401u);
    expected.insert(expected.end(), {429u, 429u});
    EXPECT_EQ(statuses, expected);
  }
}

}  // namespace
}  // namespace corvanta::auth
