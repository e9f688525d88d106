// The HDR scan of a probe over the stand-in engine: whatever the swarm does
// (the open or the reads never return), the scan ends within its bound,
// closes its stream and leaves the tracks as they were.
#include <utility>  // before Asio (g++ 12)

#include <gtest/gtest.h>

#include <string>

#include "decoder/probe_sei/probe_sei.hpp"
#include "fake_engine/fake_engine.hpp"
#include "media/stand_in_engine_case.hpp"

namespace corvanta::decoder {
namespace {

namespace fe = corvanta::fake_engine;
using namespace std::chrono_literals;

const std::string kScanHash = "0123456789abcdef0123456789abcdef01234567";

MediaProbeResult sdr_hevc() {
  MediaProbeTrack video;
  video.Type = "video";
  video.CapsName = "video/x-h265";
  video.Codec = "hevc";
  return MediaProbeResult{{video}, 4'000'000'000, std::nullopt, 8 << 20};
}

using ProbeSeiScan = media::test::StandInEngineCase;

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
    rt.run(complete_hdr_from_sei(state, kScanHash, 1, std::string("rec/show.ts"), result));
    const auto took = std::chrono::steady_clock::now() - began;
    fe::hold(c.held, false);
    // A loaded machine gets room; a read's own limit (120 s) is far beyond it.
    EXPECT_GE(took, kSeiScanLimit - 100ms);
    EXPECT_LE(took, kSeiScanLimit + 5s) << std::chrono::duration<double>(took).count() << " s";
    EXPECT_EQ(result, sdr_hevc());
    EXPECT_TRUE(streams_closed());
  }
  EXPECT_GE(fe::counters().streams_made, 1);
}

}  // namespace
}  // namespace corvanta::decoder
