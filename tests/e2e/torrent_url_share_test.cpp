// .torrent URL adds under load, as clients send them: beside twelve clients
// each keeping one add in flight of a .torrent URL whose server never
// answers (each its own server), a fair client's adds of real .torrent files
// answer 200 every time; and a client past its own share of fetches gets 429
// with Retry-After at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "e2e/e2e_world.hpp"
#include "search/indexer_fixture.hpp"
#include "support/seed_session.hpp"

namespace cv::e2e {
namespace {

namespace fs = std::filesystem;
namespace st = corvanta::search_test;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr int kFloodClients = 12;
constexpr int kFairAdds = 4;
const std::string kFairClient = "127.0.0.60";

// POST /torrents add of `link` from the loopback address `from`; patient as a
// person adding a link is.
ts::HttpResponse add_from(const std::string& base, const std::string& link, const std::string& from) {
  ts::HttpRequest r;
  r.url = base + "/torrents";
  r.method = "POST";
  r.body = json{{"action", "add"}, {"link", link}}.dump();
  r.content_type = "application/json";
  r.from_address = from;
  r.timeout = 180s;
  return ts::http_request(r);
}

st::FixtureReply never_answers(const std::string&) {
  st::FixtureReply reply;
  reply.hold = true;
  return reply;
}

// Stops the server first, so that every add still waiting ends, then joins
// the clients' threads.
struct StopClients {
  ~StopClients() {
    going.store(false);
    server.reset();
    for (auto& t : threads)
      if (t.joinable()) t.join();
  }
  std::atomic<bool>& going;
  std::unique_ptr<ts::ServerProcess>& server;
  std::vector<std::thread>& threads;
};

class TorrentUrlShareE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<ts::ServerProcess>(server_binary(), run_);
    ASSERT_TRUE(server_->started()) << server_->output();
    base_ = server_->base_url();
  }
  // A configured search source: its origin's loopback address may be fetched.
  void trust(const st::IndexerFixture& origin) {
    ts::HttpRequest r;
    r.url = base_ + "/api/sources";
    r.method = "POST";
    r.body = json{{"addSource", {{"url", origin.url("/")}, {"kind", "torznab"}}}}.dump();
    r.content_type = "application/json";
    const auto answer = ts::http_request(r);
    ASSERT_EQ(answer.status, 200) << answer.body;
  }
  static int held_open(const std::vector<std::unique_ptr<st::IndexerFixture>>& servers) {
    int n = 0;
    for (const auto& s : servers) n += s->held_open();
    return n;
  }

  ts::LoopbackRun run_;
  std::unique_ptr<ts::ServerProcess> server_;
  std::string base_;
};

TEST_F(TorrentUrlShareE2e, AFairClientsAddsAnswerBesideTwelveClientsHoldingFetchesOfSilentServers) {
  // The fair client's .torrent files: small torrents nobody needs to seed.
  const ScratchDir scratch("e2e-torrent-url-share");
  const fs::path& dir = scratch.path;
  std::mt19937 random(11);
  std::vector<std::string> files;
  for (int i = 0; i < kFairAdds; ++i) {
    const fs::path file = dir / ("fair" + std::to_string(i) + ".bin");
    std::string bytes(4096, '\0');
    for (auto& b : bytes) b = static_cast<char>(random());
    std::ofstream(file, std::ios::binary) << bytes;
    files.push_back(ts::make_torrent_of(file, 16 << 10, ts::TorrentFormat::v1).bytes);
  }
  st::IndexerFixture fair_files([&files](const std::string& target) {
    st::FixtureReply reply;
    reply.content_type = "application/x-bittorrent";
    const auto n = static_cast<std::size_t>(std::atoi(target.c_str() + target.find_first_of("0123456789")));
    if (n < files.size()) reply.body = files[n];
    else reply.status = 404;
    return reply;
  });
  trust(fair_files);
  std::vector<std::unique_ptr<st::IndexerFixture>> silent;
  for (int c = 0; c < kFloodClients; ++c) {
    silent.push_back(std::make_unique<st::IndexerFixture>(never_answers));
    trust(*silent.back());
  }

  // The flood: each client keeps one add of its silent server's URL going.
  std::atomic<bool> flooding{true};
  std::atomic<int> asked{0};
  std::mutex mu;
  std::map<long, int> flood_answers;
  std::vector<std::thread> flood;
  StopClients stop{flooding, server_, flood};
  for (int c = 0; c < kFloodClients; ++c)
    flood.emplace_back([&, c, from = "127.0.0." + std::to_string(2 + c)] {
      for (int n = 0; flooding.load(); ++n) {
        if (n == 0) ++asked;
        const auto r = add_from(base_, silent[static_cast<std::size_t>(c)]->url("/x" + std::to_string(n) + ".torrent"),
                                from);
        std::lock_guard lock(mu);
        ++flood_answers[r.status];
      }
    });
  // The flood holds every slot of the kind before the fair client asks.
  ASSERT_TRUE(ts::wait_until([&] { return asked.load() == kFloodClients && held_open(silent) >= 6; }));

  for (int i = 0; i < kFairAdds; ++i) {
    SCOPED_TRACE("add " + std::to_string(i + 1));
    const auto r = add_from(base_, fair_files.url("/fair" + std::to_string(i) + ".torrent"), kFairClient);
    EXPECT_EQ(r.status, 200) << r.body;
  }
  {
    std::lock_guard lock(mu);
    EXPECT_GT(flood_answers[502], 0) << "no flood fetch ran out its time";
    EXPECT_EQ(flood_answers[429], 0) << "a flood client holding one place was refused as beyond its share";
  }
}

TEST_F(TorrentUrlShareE2e, AClientPastItsShareOfFetchesGets429WithRetryAfter) {
  st::IndexerFixture hanging(never_answers);
  trust(hanging);
  // One client asks for more fetches than its 4 running and 8 waiting.
  constexpr int kAdds = 16;
  const std::string client = "127.0.0.70";
  std::atomic<bool> going{true};
  std::mutex mu;
  std::vector<ts::HttpResponse> refused;
  std::vector<std::thread> adds;
  StopClients stop{going, server_, adds};
  for (int i = 0; i < kAdds; ++i)
    adds.emplace_back([&, i] {
      auto r = add_from(base_, hanging.url("/h" + std::to_string(i) + ".torrent"), client);
      std::lock_guard lock(mu);
      if (going.load()) refused.push_back(std::move(r));
    });
  // Those beyond its share answer at once, while the others still wait.
  ASSERT_TRUE(ts::wait_until([&] {
    std::lock_guard lock(mu);
    return refused.size() >= static_cast<std::size_t>(kAdds - 12);
  }));
  std::lock_guard lock(mu);
  ASSERT_EQ(refused.size(), static_cast<std::size_t>(kAdds - 12));
  for (const auto& r : refused) {
    EXPECT_EQ(r.status, 429) << r.body;
    EXPECT_EQ(error_of(r), "too many outbound requests from this client at once; try again when one has answered");
    EXPECT_EQ(r.header("retry-after").value_or(""), "5");
  }
}

}  // namespace
}  // namespace cv::e2e
