// A server of its own: SIGINT ends it cleanly, and a restart on the same
// data directory finds the stored library again and streams from it.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <csignal>

#include "e2e/e2e_world.hpp"
#include "support/seed_session.hpp"

namespace cv::e2e {
namespace {

bool exited_zero(const std::optional<int>& status) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

std::string describe(const std::optional<int>& status) {
  if (!status) return "still running";
  if (WIFEXITED(*status)) return "exit status " + std::to_string(WEXITSTATUS(*status));
  if (WIFSIGNALED(*status)) return "killed by signal " + std::to_string(WTERMSIG(*status));
  return "wait status " + std::to_string(*status);
}

bool listed(const std::string& base, const std::string& hash) {
  const auto r = torrents_call(base, {{"action", "list"}});
  const auto doc = nlohmann::json::parse(r.body, nullptr, false);
  if (r.status != 200 || !doc.is_array()) return false;
  for (const auto& t : doc)
    if (t.value("hash", "") == hash) return true;
  return false;
}

TEST(ServerLifecycleE2e, SigintEndsCleanlyAndARestartFindsTheLibrary) {
  ASSERT_TRUE(world().failure().empty()) << world().failure();
  const auto& seeded = world().item(Item::restart);
  ts::LoopbackRun run;
  {
    ts::ServerProcess server(server_binary(), run);
    ASSERT_TRUE(server.started()) << server.output();
    EXPECT_EQ(server.banner().port, run.http_port());
    EXPECT_FALSE(server.banner().tls);
    const auto added = torrents_call(server.base_url(), {{"action", "add"},
                                                         {"link", seeded.torrent.magnet},
                                                         {"save_to_db", true}});
    ASSERT_EQ(added.status, 200) << added.body;
    // Stream it once, so the engine has its metadata and peers to keep.
    const auto first = ts::http_get(stream_url(server.base_url(), seeded.torrent.magnet, 1));
    ASSERT_EQ(first.status, 200) << first.body.substr(0, 200);
    ASSERT_TRUE(first.body == seeded.bytes);
    const auto status = server.stop(std::chrono::seconds(10));
    EXPECT_TRUE(exited_zero(status)) << describe(status) << "\n" << server.output();
  }
  ts::ServerProcess again(server_binary(), run);
  ASSERT_TRUE(again.started()) << again.output();
  EXPECT_TRUE(listed(again.base_url(), seeded.torrent.info_hash)) << again.output();
  const auto stat = ts::http_get(again.base_url() + "/stream?link=" + seeded.torrent.info_hash + "&stat");
  EXPECT_EQ(stat.status, 200) << stat.body;
  // By hash alone: the stored torrent and its peers lead back to the seeder.
  const auto body = ts::http_get(stream_url(again.base_url(), seeded.torrent.info_hash, 1));
  EXPECT_EQ(body.status, 200) << body.body.substr(0, 200);
  EXPECT_TRUE(body.body == seeded.bytes) << "body of " << body.body.size() << " bytes";
  const auto status = again.stop(std::chrono::seconds(10));
  EXPECT_TRUE(exited_zero(status)) << describe(status) << "\n" << again.output();
}

// Direct TLS on (a coordinator URL on loopback, nothing listening there):
// the start loads the node identity and stored certificate on the blocking
// pool, then the server answers and stops cleanly.
TEST(ServerLifecycleE2e, DirectTlsWithALoopbackCoordinatorServesAndStopsCleanly) {
  ts::LoopbackRun run;
  run.env["DIRECT_TLS_COORDINATOR_URL"] = "https://127.0.0.1:" + std::to_string(run.peer_port() + 1);
  ts::ServerProcess server(server_binary(), run);
  ASSERT_TRUE(server.started()) << server.output();
  EXPECT_FALSE(server.banner().tls);
  for (int i = 0; i < 40; ++i) {
    const auto health = ts::http_get(server.base_url() + "/health");
    ASSERT_EQ(health.status, 200) << "request " << i << "\n" << server.output();
  }
  const auto status = server.stop(std::chrono::seconds(10));
  EXPECT_TRUE(exited_zero(status)) << describe(status) << "\n" << server.output();
  EXPECT_TRUE(std::filesystem::exists(run.data_dir() / "tls")) << server.output();
}

}  // namespace
}  // namespace cv::e2e
