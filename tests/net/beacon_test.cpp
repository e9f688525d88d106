// The beacon and the pair announcer against recording stand-in endpoints on
// loopback.
#include <utility>  // before Asio (g++ 12)

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "beacon/announcements.hpp"
#include "beacon/announcers.hpp"
#include "bridge/async_harness.hpp"
#include "db/kv.hpp"

namespace corvanta::beacon {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Records every request (path and body) and answers from a script of
// statuses (the last one repeats); "hang" keeps the connection open unanswered
// until the client gives up.
class Recorder {
 public:
  // Port 0 lets the system pick a free port, so several recorders can run side by side. The
  // acceptor is already listening when the constructor returns, so url() is valid at once and an
  // early client simply queues until the thread accepts it.
  explicit Recorder(std::vector<int> statuses, bool hang = false)
      : statuses_(std::move(statuses)), hang_(hang), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    // Started in the body, not in the initialiser list: stop_, mu_ and bodies_ are declared after
    // thread_, and serve() needs them constructed.
    thread_ = std::thread([this] { serve(); });
  }
  // accept() blocks without a time limit, so a throwaway connection wakes it. stop_ must be set
  // first, or the thread could take that connection and go back to waiting. If the thread sits in
  // the hanging read instead, join() lasts until that client closes.
  ~Recorder() {
    stop_ = true;
    boost::system::error_code ec;
    tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/announce"; }
  // Returns a copy taken under the lock, so a test can loop over it while the thread goes on
  // appending.
  std::vector<std::string> bodies() {
    std::lock_guard l(mu_);
    return bodies_;
  }
  int dropped_by_client() const { return dropped_.load(); }
  // Waits (bounded) until cond holds for the bodies seen so far.
  template <class Cond>
  bool wait_until(Cond cond, std::chrono::seconds limit = 20s) {
    // cond runs with mu_ held, so it must not call bodies(), which locks the same mutex.
    // dropped_by_client() is fine there because it reads an atomic.
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, [&] { return cond(bodies_); });
  }

 private:
  void serve() {
    while (!stop_) {
      tcp::socket s(io_);
      boost::system::error_code ec;
      acceptor_.accept(s, ec);
      if (ec || stop_) continue;
      asio::streambuf buf;
      // read_until may take in more than the head. head_len ends just after the blank line, and
      // whatever follows it in the buffer is the start of the body.
      std::size_t head_len = asio::read_until(s, buf, "\r\n\r\n", ec);
      if (ec) continue;
      std::string data(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
      std::string head = data.substr(0, head_len);
      std::size_t length = 0;
      auto cl = head.find("Content-Length: ");
      // 16 is the length of "Content-Length: "; stoul stops at the carriage return. Without the
      // header the length stays 0 and the body is only what came with the head.
      if (cl != std::string::npos) length = std::stoul(head.substr(cl + 16));
      std::string body = data.substr(head_len);
      if (body.size() < length) {
        // Fetches just the missing part: with a length of 100 and 30 bytes already read, it waits
        // for 70 more.
        std::string rest(length - body.size(), '\0');
        asio::read(s, asio::buffer(rest), ec);
        body += rest;
      }
      int status;
      {
        std::lock_guard l(mu_);
        bodies_.push_back(body);
        // With {503, 503, 200} the indexes run 0, 1, 2 and then stay at 2. The script needs at
        // least one status, since size() - 1 wraps around on an empty one.
        status = statuses_[std::min(answered_++, statuses_.size() - 1)];
      }
      // Waiters wake before the answer is written, so a test that sees a body cannot assume the
      // client has handled the reply yet.
      cv_.notify_all();
      if (hang_) {
        // Read until the client closes: that is the client's time limit.
        char c;
        s.read_some(asio::buffer(&c, 1), ec);
        if (ec) {
          // Under the lock, or a waiter between its check and its sleep
          // misses the wake-up.
          std::lock_guard l(mu_);
          ++dropped_;
        }
        cv_.notify_all();
        continue;
      }
      // The reason phrase is a plain X, so any wording such as "Service Unavailable" in a log
      // comes from the client's own reading of the number. Each connection serves one request; the
      // socket closes at the end of the loop pass.
      std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      asio::write(s, asio::buffer(out), ec);
    }
  }
  std::vector<int> statuses_;
  bool hang_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> dropped_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> bodies_;
  std::size_t answered_ = 0;
};

class Announcers : public ::testing::Test {
 protected:
  // Short limits keep the tests quick. The request limit is twice the beacon interval, so a
  // hanging request is still open when the next round falls due.
  void SetUp() override {
    auto client = net_guard::HttpClient::build(true, rt_.executor());
    ASSERT_TRUE(client);
    context_.executor = rt_.executor();
    context_.client = *client;
    context_.beacon_interval = 200ms;
    context_.request_limit = 400ms;
    context_.pair_first_backoff = 1s;
  }
  // The random suffix keeps concurrent runs out of each other's directory. EXPECT_TRUE is used
  // because the ASSERT macros return without a value and do not compile in a function that returns
  // one.
  Db open_temp_db() {
    std::random_device rd;
    dir_ = std::filesystem::temp_directory_path() / ("cv-beacon-" + std::to_string(rd()));
    std::filesystem::create_directories(dir_);
    auto db = open_db(dir_ / "corvanta.sqlite", rt_.executor());
    EXPECT_TRUE(db);
    return std::move(*db);
  }
  // dir_ stays empty in tests that open no database. The error_code overload keeps a failed
  // removal from throwing.
  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  // Transfers and database work share the announcers' runtime: a transfer
  // still in flight when the test ends is stopped with it, never resumed
  // into a runtime already gone.
  corvanta::testing::Runtime rt_{6};
  AnnouncerContext context_;
  std::filesystem::path dir_;
};

TEST(AnnouncementTexts, BodiesNamesAndRefusals) {
  // The name Corvanta comes out as corvanta, yet "Living room" below keeps its capital, so this is
  // not a general lower-casing.
  EXPECT_EQ(beacon_announcement("Corvanta", {"https://a.example:8090", "http://192.168.1.2:8090"}),
            R"({"kind":"marrowgate","name":"corvanta","urls":["https://a.example:8090","http://192.168.1.2:8090"],"version":"corvanta 0.1.8"})");
  EXPECT_EQ(announce_name(""), "corvanta");
  EXPECT_EQ(announce_name("Living room"), "Living room");
  // The single url field repeats the first entry of the list, so the order of the list matters.
  EXPECT_EQ(pair_announcement({"https://p.example", "https://l.example:8090"}),
            R"({"url":"https://p.example","urls":["https://p.example","https://l.example:8090"],"version":"corvanta 0.1.8"})");
  struct Case {
    const char* message;
    std::optional<int> status;
    bool final;
  };
  // Of the client errors here 400 and 404 are final, but 429 is worth another try, as is 503. A
  // message without a readable number gives no status and is not final either.
  const Case cases[] = {
      {"pair relay rejected announcement (404 Not Found)", 404, true},
      {"pair relay rejected announcement (429 Too Many Requests)", 429, false},
      {"pair relay rejected announcement (503 Service Unavailable)", 503, false},
      {"pair relay rejected announcement (400 Bad Request)", 400, true},
      {"pair relay request failed: timed out", std::nullopt, false},
      {"pair relay rejected announcement (abc)", std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto r = pair_rejection_status(c.message);
    EXPECT_EQ(r.status, c.status) << c.message;
    EXPECT_EQ(r.final, c.final) << c.message;
  }
}

TEST_F(Announcers, BeaconPostsOnScheduleWhileAHangingEndpointIsCutAtItsLimit) {
  Recorder good({200});
  Recorder hanging({200}, /*hang=*/true);
  std::vector<std::string> urls{"http://192.168.1.20:8090"};
  // The blank endpoint must be skipped, and the hanging one stands ahead of the good one, so it
  // would hold up a sender that worked through the list one by one.
  auto stop = spawn_beacon(context_, {" ", hanging.url(), good.url()}, "Corvanta", urls);
  ASSERT_TRUE(stop);
  // Three rounds reach the good endpoint although the other never answers.
  ASSERT_TRUE(good.wait_until([](const auto& b) { return b.size() >= 3; }));
  for (const auto& body : good.bodies())
    EXPECT_EQ(body, R"({"kind":"marrowgate","name":"corvanta","urls":["http://192.168.1.20:8090"],"version":"corvanta 0.1.8"})");
  EXPECT_GE(hanging.bodies().size(), 1u);
  // The predicate ignores the bodies and looks at the drop count; serve() notifies a second time
  // after the client has closed.
  EXPECT_TRUE(hanging.wait_until([&](const auto&) { return hanging.dropped_by_client() >= 1; }));
  stop->send(true);
}

TEST_F(Announcers, NoBeaconWithoutAnEndpointOrAUrl) {
  Recorder good({200});
  // Entries of nothing but spaces count as no endpoint, so this list is treated like the empty one
  // below.
  EXPECT_FALSE(spawn_beacon(context_, {" ", "", "  "}, "x", {"http://192.168.1.20:8090"}));
  EXPECT_FALSE(spawn_beacon(context_, {}, "x", {"http://192.168.1.20:8090"}));
  EXPECT_FALSE(spawn_beacon(context_, {good.url()}, "x", {}));
}

TEST_F(Announcers, PairRetriesUntilTakenThenRecordsAndNeverAnnouncesAgain) {
  Db db = open_temp_db();
  Recorder relay({503, 503, 200});
  // The list starts empty, so the announcer has nothing to send until the test publishes
  // addresses.
  async::WatchSender<std::vector<std::string>> published(std::vector<std::string>{});
  async::WatchSender<bool> stop(false);
  ::testing::internal::CaptureStderr();
  // The URL is padded with spaces, while the record is looked up further down under the bare URL:
  // the key must be built from the trimmed form.
  spawn_pair_announcer(context_, db, " " + relay.url() + " ", published.subscribe(), stop.subscribe());
  published.send({"https://p.example:8090", "https://l.example:8090"});
  ASSERT_TRUE(relay.wait_until([](const auto& b) { return b.size() >= 3; }));
  std::optional<std::string> recorded;
  // The record is written only after the 200 has reached the client, later than the body that
  // ended the wait above, so it is polled for at least five seconds before giving up.
  for (int i = 0; i < 500 && !recorded; ++i) {
    auto got = kv_get(db, "pair_announced:" + relay.url());
    // Two layers: the outer value says whether the read worked, the inner one whether the key
    // exists.
    if (got && *got) recorded = **got;
    else std::this_thread::sleep_for(10ms);
  }
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(recorded, "https://p.example:8090");
  EXPECT_NE(err.find("[corvanta:pair] pair relay rejected announcement (503 Service Unavailable); retry in 1s\n"),
            std::string::npos) << err;
  // The wait doubles: the first 503 gives 1s, the second 2s, and the third attempt is taken.
  EXPECT_NE(err.find("; retry in 2s\n"), std::string::npos) << err;
  for (const auto& body : relay.bodies())
    EXPECT_EQ(body, R"({"url":"https://p.example:8090","urls":["https://p.example:8090","https://l.example:8090"],"version":"corvanta 0.1.8"})");
  EXPECT_EQ(relay.bodies().size(), 3u);
}

TEST_F(Announcers, PairFinalRefusalIsRecordedAndNotRetried) {
  Db db = open_temp_db();
  // The 200 is there for a retry that must not come; a second request would show up as a second
  // body.
  Recorder relay({404, 200});
  async::WatchSender<std::vector<std::string>> published(std::vector<std::string>{"https://p.example"});
  async::WatchSender<bool> stop(false);
  spawn_pair_announcer(context_, db, relay.url(), published.subscribe(), stop.subscribe());
  std::optional<std::string> recorded;
  for (int i = 0; i < 500 && !recorded; ++i) {
    auto got = kv_get(db, "pair_announced:" + relay.url());
    if (got && *got) recorded = **got;
    else std::this_thread::sleep_for(10ms);
  }
  // A refusal is stored under the same key as a success, with the status in front of the address,
  // which is how a later start knows to stay quiet.
  EXPECT_EQ(recorded, "refused 404: https://p.example");
  // A later start finds the record and sends nothing; a new list would wake
  // a running announcer at once.
  spawn_pair_announcer(context_, db, relay.url(), published.subscribe(), stop.subscribe());
  published.send({"https://q.example"});
  // One full first backoff is long enough for a wrongly scheduled retry to arrive before the count
  // is checked.
  std::this_thread::sleep_for(context_.pair_first_backoff);
  EXPECT_EQ(relay.bodies().size(), 1u);
}

TEST(AnnouncerLimits, BeaconEndpointsTenSecondsThePairRelayEight) {
  // A default context, not the fixture's, which shortens the beacon limit.
  const AnnouncerContext context;
  EXPECT_EQ(context.request_limit, 10s);
  EXPECT_EQ(context.pair_request_limit, 8s);
}

TEST_F(Announcers, PairRequestEndsAtItsOwnLimit) {
  Db db = open_temp_db();
  // If the pair request used this limit by mistake, the ten-second wait below would run out first.
  context_.request_limit = 60s;
  context_.pair_request_limit = 300ms;
  Recorder relay({200}, /*hang=*/true);
  async::WatchSender<std::vector<std::string>> published(std::vector<std::string>{"https://p.example"});
  async::WatchSender<bool> stop(false);
  spawn_pair_announcer(context_, db, relay.url(), published.subscribe(), stop.subscribe());
  // Cut at the pair's limit, long before the beacon's.
  EXPECT_TRUE(relay.wait_until([&](const auto&) { return relay.dropped_by_client() >= 1; }, 10s));
  stop.send(true);
}

TEST_F(Announcers, StopEndsARequestUnderWayAtOnce) {
  // Limits far beyond the wait below: only the stop can end the request in time.
  context_.request_limit = 120s;
  context_.pair_request_limit = 120s;
  Db db = open_temp_db();
  for (bool pair : {false, true}) {
    SCOPED_TRACE(pair ? "pair announcer" : "beacon");
    Recorder hanging({200}, /*hang=*/true);
    async::WatchSender<bool> pair_stop(false);
    async::WatchSender<std::vector<std::string>> published(std::vector<std::string>{"https://p.example"});
    // The two announcers are stopped in different ways: the beacon hands back its own sender,
    // while the pair announcer listens to one the test owns.
    std::optional<async::WatchSender<bool>> beacon_stop;
    if (pair)
      spawn_pair_announcer(context_, db, hanging.url(), published.subscribe(), pair_stop.subscribe());
    else
      beacon_stop = spawn_beacon(context_, {hanging.url()}, "x", {"http://192.168.1.20:8090"});
    // The stop is sent only once the body has arrived, so it is sure to meet a request in progress
    // and not one still to be started.
    ASSERT_TRUE(hanging.wait_until([](const auto& b) { return !b.empty(); }));
    if (pair) pair_stop.send(true);
    else beacon_stop->send(true);
    EXPECT_TRUE(hanging.wait_until([&](const auto&) { return hanging.dropped_by_client() >= 1; }, 10s));
    // Still one body: the stop ended the request without another being sent in its place.
    EXPECT_EQ(hanging.bodies().size(), 1u);
  }
}

}  // namespace
}  // namespace corvanta::beacon
