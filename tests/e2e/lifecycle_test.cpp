// A server of its own: SIGINT ends it cleanly, and a restart on the same
// data directory finds the stored library again and streams from it.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <csignal>
#include <fstream>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "e2e/e2e_world.hpp"
#include "support/child_process.hpp"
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

// SIGTERM at varied moments of a fresh server's first stream of a magnet
// (its peer named by x.pe): while the metadata is on its way, while the
// first bytes stream, right after a seek to 70 % of the file. Every stop
// ends cleanly, whatever the engine and the readers were doing.
TEST(ServerLifecycleE2e, SigtermDuringAFirstStreamEndsCleanlyAtAnyMoment) {
  ASSERT_TRUE(world().failure().empty()) << world().failure();
  const auto& seeded = world().item(Item::big);
  const auto seek = static_cast<std::int64_t>(seeded.bytes.size()) * 7 / 10;
  enum class Moment { metadata, first_read, after_seek };
  const std::pair<const char*, Moment> moments[] = {
      {"during the metadata", Moment::metadata},
      {"during the first read", Moment::first_read},
      {"right after the seek", Moment::after_seek},
  };
  for (const auto& [name, moment] : moments) {
    SCOPED_TRACE(name);
    ts::LoopbackRun run;
    ts::ServerProcess server(server_binary(), run);
    ASSERT_TRUE(server.started()) << server.output();
    const auto added = torrents_call(server.base_url(), {{"action", "add"},
                                                         {"link", seeded.torrent.magnet},
                                                         {"save_to_db", true}});
    ASSERT_EQ(added.status, 200) << added.body;
    // The signal goes out from inside the transfer, once its first bytes came.
    auto stop_on_first_bytes = [&](std::optional<std::string> range) {
      ts::HttpRequest get;
      get.url = stream_url(server.base_url(), seeded.torrent.magnet, 1);
      get.range = std::move(range);
      get.timeout = std::chrono::seconds(30);
      bool sent = false;
      get.on_body = [&](const std::string& body) {
        if (!sent && !body.empty()) {
          server.process().send_signal(SIGTERM);
          sent = true;
        }
        return true;
      };
      ts::http_request(get);
      return sent;
    };
    switch (moment) {
      case Moment::metadata:
        server.process().send_signal(SIGTERM);
        break;
      case Moment::first_read:
        EXPECT_TRUE(stop_on_first_bytes("bytes=0-")) << server.output();
        break;
      case Moment::after_seek: {
        ts::HttpRequest first;
        first.url = stream_url(server.base_url(), seeded.torrent.magnet, 1);
        first.range = "bytes=0-";
        first.abort_after = 256 * 1024;
        const auto head = ts::http_request(first);
        ASSERT_EQ(head.status, 206) << head.body.substr(0, 200) << server.output();
        EXPECT_TRUE(stop_on_first_bytes("bytes=" + std::to_string(seek) + "-")) << server.output();
        break;
      }
    }
    const auto status = server.process().wait_exit(std::chrono::seconds(15));
    EXPECT_TRUE(exited_zero(status)) << describe(status) << "\n" << server.output();
  }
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

// A first start that cannot bind its port says which variable sets the port
// and leaves no data folder behind.
TEST(ServerLifecycleE2e, AFailedFirstStartNamesPortAndLeavesNoDataFolder) {
  ts::LoopbackRun run;
  const auto fresh = run.dir() / "fresh-data";
  run.env["DATA_DIR"] = fresh.string();
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor busy(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"),
                                         static_cast<unsigned short>(run.http_port())));
  ts::ChildProcess child({server_binary(), "--headless"}, run.env);
  const auto status = child.wait_exit(std::chrono::seconds(60));
  ASSERT_TRUE(status) << child.stderr_text();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << describe(status);
  const std::string text = child.stderr_text();
  EXPECT_NE(text.find("Address already in use"), std::string::npos) << text;
  EXPECT_NE(text.find("set PORT"), std::string::npos) << text;
  EXPECT_FALSE(std::filesystem::exists(fresh)) << text;
}

long resident_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// Junk .torrent uploads the engine refuses give their memory back: after a
// few, the resident size stays put however many more come.
TEST(ServerLifecycleE2e, RefusedUploadsDoNotKeepTheirBytes) {
  ts::LoopbackRun run;
  // The sanitizer's allocator keeps freed blocks for a while to catch late
  // uses; without that quarantine it hands large ones back like glibc does.
  run.env["ASAN_OPTIONS"] = "detect_leaks=0:quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
  ts::ServerProcess server(server_binary(), run);
  ASSERT_TRUE(server.started()) << server.output();
  std::string junk(16 * 1024 * 1024 - 4096, '\0');
  for (std::size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<char>((i * 2654435761u) >> 13);
  auto upload = [&] {
    ts::HttpRequest up;
    up.url = server.base_url() + "/torrent/upload";
    up.method = "POST";
    up.form = {{"file", junk, "junk.torrent", "application/x-bittorrent"}};
    auto r = ts::http_request(up);
    EXPECT_GE(r.status, 400) << r.body;
  };
  for (int i = 0; i < 4; ++i) upload();
  const long settled = resident_kib(server.process().pid());
  ASSERT_GT(settled, 0);
  for (int i = 0; i < 12; ++i) upload();
  const long after = resident_kib(server.process().pid());
  // Twelve more refusals of 16 MiB each would add 192 MiB if they stayed.
  EXPECT_LT(after - settled, 48 * 1024) << settled << " KiB, then " << after << " KiB";
}

}  // namespace
}  // namespace cv::e2e
