// Small torrents added by magnets whose only peer is the one their x.pe
// names (no tracker, no DHT), read, then left until the engine drops them
// idle: a stream link of the bare hash adds each again, finds the seeder
// and serves its first range within 10 s, saved or not. Each magnet's add
// answers with the file list already, as it does when the metadata comes
// fast: its .torrent, which names no peer, was uploaded just before.
#include <gtest/gtest.h>

#include <cstdio>

#include "e2e/e2e_world.hpp"

namespace cv::e2e {
namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

// The least timeout the engine takes as its own: rounded up, one minute.
constexpr int kDisconnectTimeoutSecs = 31;
constexpr std::int64_t kRange = 64 << 10;
// What a player coming back may wait for its first bytes, on a loaded machine.
constexpr double kComebackSecs = 10.0;

struct Case {
  const char* name;
  Item item;
  bool save;
};

// Whether the engine holds `hash`: listed, and not only as a stored row.
// The list touches nothing, so asking does not keep a torrent held.
bool engine_holds(const std::string& base, const std::string& hash) {
  const auto doc = json_of(torrents_call(base, {{"action", "list"}}));
  if (!doc.is_array()) return true;  // no answer says nothing of a drop
  for (const auto& t : doc)
    if (t.value("hash", "") == hash) return t.value("stat", -1) != 5;
  return false;
}

ts::HttpResponse read_range(const std::string& base, const std::string& hash, std::chrono::seconds limit) {
  ts::HttpRequest r;
  r.url = stream_url(base, hash, 1);
  r.range = "bytes=0-" + std::to_string(kRange - 1);
  r.timeout = limit;
  return ts::request_as_player(r, limit);
}

TEST(IdleDropE2e, AStreamLinkAfterTheIdleDropFindsTheMagnetsPeer) {
  ASSERT_TRUE(world().failure().empty()) << world().failure();
  const Case cases[] = {
      {"unsaved", Item::mp4, false},
      {"saved", Item::mkv, true},
  };
  ts::LoopbackRun run;
  ts::ServerProcess server(server_binary(), run);
  ASSERT_TRUE(server.started()) << server.output();
  const std::string base = server.base_url();
  const auto set = ts::http_post_json(
      base + "/settings",
      R"({"action":"set","sets":{"TorrentDisconnectTimeout":)" + std::to_string(kDisconnectTimeoutSecs) + "}}");
  ASSERT_EQ(set.status, 200) << set.body;

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto& seeded = world().item(c.item);
    ts::HttpRequest upload;
    upload.url = base + "/torrent/upload";
    upload.method = "POST";
    upload.form = {{"file", read_file(seeded.torrent.torrent_file), "t.torrent", "application/x-bittorrent"},
                   {"save", c.save ? "true" : "false", "", ""}};
    const auto uploaded = ts::http_request(upload);
    ASSERT_EQ(uploaded.status, 200) << uploaded.body;
    const auto added = torrents_call(base, {{"action", "add"}, {"link", seeded.torrent.magnet},
                                            {"save_to_db", c.save}});
    ASSERT_EQ(added.status, 200) << added.body;
    const auto answer = json_of(added);
    ASSERT_TRUE(answer.contains("file_stats") && !answer["file_stats"].empty()) << added.body;
    const auto first = read_range(base, seeded.torrent.info_hash, 30s);
    ASSERT_EQ(first.status, 206) << first.error;
    ASSERT_TRUE(first.body == seeded.bytes.substr(0, kRange)) << first.body.size() << " bytes";
  }

  // Dropped at once, both one minute after their read.
  const auto idle_from = clock_type::now();
  for (const auto& c : cases) {
    const auto& hash = world().item(c.item).torrent.info_hash;
    ASSERT_TRUE(ts::wait_until([&] { return !engine_holds(base, hash); }, 150s))
        << c.name << " was not dropped\n" << server.output();
  }
  std::printf("[ idle drop ] dropped after %.1f s without a reader\n",
              std::chrono::duration<double>(clock_type::now() - idle_from).count());

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto& seeded = world().item(c.item);
    const auto began = clock_type::now();
    const auto again = read_range(base, seeded.torrent.info_hash, 40s);
    const double took = std::chrono::duration<double>(clock_type::now() - began).count();
    std::printf("[ idle drop ] %s: first range after the drop: %.1f s, status %ld\n", c.name, took,
                again.status);
    EXPECT_EQ(again.status, 206) << again.error;
    EXPECT_TRUE(again.body == seeded.bytes.substr(0, kRange)) << again.body.size() << " bytes";
    EXPECT_LT(took, kComebackSecs);
  }
}

}  // namespace
}  // namespace cv::e2e
