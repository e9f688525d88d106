// The README's usage section, run as written: every indented line of it is
// either a curl command (run by the shell) or a URL to paste into a player
// (fetched). The saved torrents come back after a restart, as it says.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "e2e/e2e_world.hpp"
#include "support/child_process.hpp"

namespace cv::e2e {
namespace {

std::vector<std::string> usage_lines() {
  std::ifstream in(CV_README);
  std::string line;
  bool inside = false;
  std::vector<std::string> out;
  while (std::getline(in, line)) {
    if (line.rfind("## ", 0) == 0) inside = line == "## Using the server";
    if (inside && line.rfind("    ", 0) == 0) out.push_back(line.substr(4));
  }
  return out;
}

struct ShellRun {
  int status = -1;
  std::string out;
  std::string err;
};

// run_to_end waits for the reader to drain stdout: read straight after the
// exit, a short answer could still be in the pipe.
ShellRun shell(const std::string& command, const ts::Environment& env) {
  const auto run = ts::run_to_end({"/bin/sh", "-c", command}, env, std::chrono::seconds(90));
  ShellRun r;
  if (run.status >= 0 && WIFEXITED(run.status)) r.status = WEXITSTATUS(run.status);
  r.out = run.out;
  r.err = run.err;
  return r;
}

TEST(ReadmeE2e, UsageCommandsWork) {
  ASSERT_TRUE(world().failure().empty()) << world().failure();
  const auto lines = usage_lines();
  ASSERT_GE(lines.size(), 8u) << "the usage section of " << CV_README;
  const auto& show = world().item(Item::show);
  const auto& upload = world().item(Item::upload);

  ts::LoopbackRun run;
  auto env_for = [&](const ts::ServerProcess& server) {
    ts::Environment env = run.env;
    env["S"] = server.base_url();
    env["MAGNET"] = show.torrent.magnet;
    env["HASH"] = show.torrent.info_hash;
    env["TORRENT_FILE"] = upload.torrent.torrent_file;
    return env;
  };
  std::string list_command;
  {
    ts::ServerProcess server(server_binary(), run);
    ASSERT_TRUE(server.started()) << server.output();
    const auto env = env_for(server);
    for (const auto& line : lines) {
      SCOPED_TRACE(line);
      if (line.rfind("curl ", 0) == 0) {
        auto r = shell(line, env);
        EXPECT_EQ(r.status, 0) << r.err << server.output();
        if (line.find("\"list\"") != std::string::npos) {
          list_command = line;
          EXPECT_NE(r.out.find(show.torrent.info_hash), std::string::npos) << r.out;
          EXPECT_NE(r.out.find(upload.torrent.info_hash), std::string::npos) << r.out;
        }
      } else {
        ASSERT_EQ(line.rfind("$S/", 0), 0u) << "a usage line is a curl command or a URL";
        auto r = shell("curl -fsS -r 0-65535 -o /dev/null \"" + line + "\"", env);
        EXPECT_EQ(r.status, 0) << r.err;
      }
    }
    // Added without saving: held now, forgotten at the restart.
    const auto unsaved = torrents_call(server.base_url(), {{"action", "add"},
                                                            {"link", world().item(Item::mkv).torrent.magnet}});
    ASSERT_EQ(unsaved.status, 200) << unsaved.body;
    ASSERT_TRUE(server.stop(std::chrono::seconds(15)));
  }
  ASSERT_FALSE(list_command.empty());
  ts::ServerProcess again(server_binary(), run);
  ASSERT_TRUE(again.started()) << again.output();
  auto listed = shell(list_command, env_for(again));
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find(show.torrent.info_hash), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find(upload.torrent.info_hash), std::string::npos) << listed.out;
  EXPECT_EQ(listed.out.find(world().item(Item::mkv).torrent.info_hash), std::string::npos) << listed.out;
}

}  // namespace
}  // namespace cv::e2e
