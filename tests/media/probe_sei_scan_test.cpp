// The HDR scan of a probe over the stand-in engine: whatever the swarm does
// (the open or the reads never return), the scan ends within its bound,
// closes its stream and leaves the tracks as they were.
#include <utility>  // before Asio (g++ 12)

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "app_state/app_state.hpp"
#include "async/blocking.hpp"
#include "bridge/async_harness.hpp"
#include "decoder/probe_sei/probe_sei.hpp"
#include "fake_engine/fake_engine.hpp"
#include "media/test_state.hpp"

namespace corvanta::decoder {
namespace {

namespace fe = corvanta::fake_engine;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kHash = "0123456789abcdef0123456789abcdef01234567";

MediaProbeResult sdr_hevc() {
  MediaProbeTrack video;
  video.Type = "video";
  video.CapsName = "video/x-h265";
  video.Codec = "hevc";
  return MediaProbeResult{{video}, 4'000'000'000, std::nullopt, 8 << 20};
}

class ProbeSeiScan : public ::testing::Test {
 protected:
  void SetUp() override {
    fe::reset();
    dir = fs::temp_directory_path() / ("cv-sei-scan-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    auto opened = open_db(dir / "corvanta.sqlite", pool.get_executor());
    ASSERT_TRUE(opened) << opened.error();
    db.emplace(*opened);
    auto started = rt.run(start_engine(pool.get_executor(), "{}"));
    ASSERT_TRUE(started);
    engine = *started;
    state = media::test::plan_test_state(*db, engine, dir, rt.executor());
  }
  void TearDown() override {
    fe::hold(fe::Hold::reads, false);
    fe::hold(fe::Hold::opens, false);
    state.reset();
    if (engine) rt.run(shutdown_engine(engine));
    engine.reset();
    pool.join();
    fs::remove_all(dir);
  }

  fs::path dir;
  corvanta::testing::Runtime rt{2};
  async::BlockingPool pool{4};
  std::optional<Db> db;
  SharedEngine engine;
  SharedAppState state;
};

TEST_F(ProbeSeiScan, EndsWithinItsBoundWhateverTheSwarmDoes) {
  const struct {
    const char* name;
    fe::Hold held;
  } cases[] = {
      {"the reads never return", fe::Hold::reads},
      {"the open never returns", fe::Hold::opens},
  };
  fe::set_file(8 << 20, "rec/show.ts");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fe::hold(c.held, true);
    MediaProbeResult result = sdr_hevc();
    const auto began = std::chrono::steady_clock::now();
    rt.run(complete_hdr_from_sei(state, kHash, 1, std::string("rec/show.ts"), result));
    const auto took = std::chrono::steady_clock::now() - began;
    fe::hold(c.held, false);
    // A loaded machine gets room; a read's own limit (120 s) is far beyond it.
    EXPECT_GE(took, kSeiScanLimit - 100ms);
    EXPECT_LE(took, kSeiScanLimit + 5s) << std::chrono::duration<double>(took).count() << " s";
    EXPECT_EQ(result, sdr_hevc());
    EXPECT_TRUE(corvanta::testing::eventually([&] {
      const auto counters = fe::counters();
      return engine->open_streams.load() == 0 && counters.close_calls == counters.streams_made;
    }));
  }
  EXPECT_GE(fe::counters().streams_made, 1);
}

}  // namespace
}  // namespace corvanta::decoder
