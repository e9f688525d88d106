// One ffprobe run against stand-in programs: time-outs, failures, bad and
// oversized output each end in their own error, and the child is gone.
#include <utility>  // before Asio (g++ 12)

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bridge/async_harness.hpp"
#include "decoder/probe/ffprobe_run.hpp"
#include "media/script_dir.hpp"

namespace corvanta::decoder {
namespace {

using namespace std::chrono_literals;
using corvanta::testing::ScriptDir;

// Each test hands over shell text that plays ffprobe and gets back what the real command builder
// and runner make of it, so arguments, pipes, exit status and parsing are checked together.
class FfprobeRun : public ::testing::Test {
 protected:
  Result<MediaProbeResult, ApiError> run(const std::string& body,
                                         std::chrono::steady_clock::duration limit = 10s) {
    // The limit bounds the whole run. Tests about time pass a short one, the others keep 10 s so
    // that a slow machine doesn't turn them into time-outs.
    auto program = scripts.script("ffprobe", body);
    auto command = build_ffprobe_command(program, quick_probe_budget("http://127.0.0.1:1/stream/video"));
    return rt.run(run_ffprobe_command(command, limit));
  }
  corvanta::testing::Runtime rt{2};
  ScriptDir scripts;
};

TEST_F(FfprobeRun, ReadsTheJsonAnswer) {
  // The script checks its own arguments: the whitelist must come before the input, and the URL
  // must be last, since the pattern has no trailing star. Anything else exits with 9 and fails the
  // test.
  auto r = run(R"(
case "$*" in *"-protocol_whitelist http,tcp"*"-i http://127.0.0.1:1/stream/video") ;; *) exit 9 ;; esac
echo '{"streams":[{"codec_type":"audio","codec_name":"aac","channels":2}],"format":{"duration":"2"}}')");
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->Tracks.size(), 1u);
  EXPECT_EQ(r->Tracks[0].Channels, 2);
  EXPECT_EQ(r->DurationNS, 2'000'000'000);
}

TEST_F(FfprobeRun, FailuresBecomeTheirErrors) {
  struct Case {
    const char* what;
    std::string body;
    std::uint16_t status;
    std::string message;
  };
  // Exit status outranks output: the first case prints valid JSON and still fails. Its message is
  // stderr without the outer white space, with the byte 0xFF, which is not UTF-8, replaced by
  // U+FFFD.
  const Case cases[] = {
      {"non-zero exit", "printf '  \\n bad input \\377\\n' >&2; echo '{}'; exit 1", 502,
       "ffprobe failed: bad input \xEF\xBF\xBD"},
      {"invalid JSON", "echo '{\"streams\": ['", 502, "Invalid ffprobe JSON output"},
      {"no output", "exit 0", 502, "Invalid ffprobe JSON output"},
      // Only the first 4 MiB are kept, so a longer answer cannot be read.
      {"huge stdout", "printf '{\"streams\":[],\"x\":\"'; head -c 5000000 /dev/zero | tr '\\0' a; echo '\"}'",
       502, "Invalid ffprobe JSON output"},
      {"killed", "kill -KILL $$", 502, "ffprobe failed: "},
  };
  for (const auto& c : cases) {
    auto r = run(c.body);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().status, c.status) << c.what;
    EXPECT_EQ(r.error().message, c.message) << c.what;
  }
}

TEST_F(FfprobeRun, AMissingProgramCannotBeExecuted) {
  // No script was written under this name, so the start itself fails, and the system's text for
  // that ends the message.
  auto command = build_ffprobe_command(scripts.path("absent"), quick_probe_budget("http://127.0.0.1:1/"));
  auto r = rt.run(run_ffprobe_command(command));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status, 502);
  EXPECT_EQ(r.error().message, "Failed to execute ffprobe: No such file or directory");
}

TEST_F(FfprobeRun, TimeOutKillsTheChildAndItsGroup) {
  auto pids = scripts.path("pids");
  // The shell notes its own pid and that of a background sleep, then hangs halfway through its
  // JSON. The limit must leave it time to write the file.
  auto r = run("sleep 1000 & echo $$ $! > " + pids.string() + "; echo '{\"streams\":['; sleep 1000", 500ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status, 504);
  EXPECT_EQ(r.error().message, "Stream probe timed out");
  auto text = corvanta::testing::read_text(pids);
  ASSERT_TRUE(text);
  pid_t child = 0, grandchild = 0;
  // Both pids must parse: with 0 left in child, the kill below would ask about the test's own
  // process group.
  ASSERT_EQ(std::sscanf(text->c_str(), "%d %d", &child, &grandchild), 2);
  EXPECT_NE(::kill(child, 0), 0);  // killed and reaped
  // The grandchild is not this process's to reap, so its end may show a little later and is polled
  // for.
  EXPECT_TRUE(corvanta::testing::eventually([&] { return corvanta::testing::not_running(grandchild); }));
}

TEST_F(FfprobeRun, TheChildSeesNoneOfTheServersSecretsNorProxies) {
  // The variables a server may hold, each with a value of its own to look for.
  const char* names[] = {"CORVANTA_PASS",       "CORVANTA_USER",     "CORVANTA_INDEXER_KEY",
                         "CORVANTA_TLS_KEY",    "DIRECT_TLS_DOMAIN", "http_proxy",
                         "HTTP_PROXY",          "https_proxy",       "HTTPS_PROXY",
                         "all_proxy",           "ALL_PROXY",         "no_proxy",
                         "SSL_CERT_FILE",       "HOME"};
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (const char* name : names) {
    const char* was = std::getenv(name);
    saved.emplace_back(name, was ? std::optional<std::string>(was) : std::nullopt);
    ::setenv(name, ("leak-" + std::string(name)).c_str(), 1);
  }
  // The child's environment, one variable a line, as its error text.
  auto r = run("env >&2; exit 1");
  // Restored before the first assertion, which could return early and leave the planted values to
  // later tests.
  for (const auto& [name, was] : saved) {
    if (was) ::setenv(name.c_str(), was->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
  ASSERT_FALSE(r);
  const std::string& seen = r.error().message;
  // The name catches a variable passed on with any value, the marker catches a value passed on
  // under another name.
  for (const char* name : names) {
    EXPECT_EQ(seen.find(std::string(name) + "="), std::string::npos) << name << " in:\n" << seen;
    EXPECT_EQ(seen.find("leak-" + std::string(name)), std::string::npos) << name;
  }
  // Shows that the text really is the environment, since the searches above would also succeed on
  // an empty message.
  EXPECT_NE(seen.find("LC_ALL=C"), std::string::npos) << seen;
  if (std::getenv("PATH")) EXPECT_NE(seen.find("PATH=" + std::string(std::getenv("PATH"))), std::string::npos);
}

TEST_F(FfprobeRun, ChildThatClosesItsPipesButStaysIsTimedOutOnTheExitWait) {
  // With both pipes closed the reads end at once, so only the wait for the exit is left for the
  // limit to cut short.
  auto r = run("exec >/dev/null 2>&1; sleep 1000", 300ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status, 504);
  EXPECT_EQ(r.error().message, "Stream probe timed out");
}

}  // namespace
}  // namespace corvanta::decoder
