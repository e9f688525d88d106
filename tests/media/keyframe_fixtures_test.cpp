// The keyframe index and the planners over real files made with ffmpeg:
// the keyframe times equal ffprobe's, each layout costs the reads it should,
// and the plans cut at those times by every planning rule.
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "keyframes/keyframe_walk.hpp"
#include "keyframes/mod.hpp"
#include "media/keyframe_fixtures.hpp"
#include "support/media_tools.hpp"

namespace corvanta::media {
namespace {

namespace fx = corvanta::media::test;

// The slack is 1.5 ms, so 2.400 and 2.401 match but 2.400 and 2.402 do not.
bool near(double a, double b) { return std::fabs(a - b) <= 0.0015; }

bool has_time(const std::vector<double>& times, double t) {
  for (double k : times)
    if (near(k, t)) return true;
  return false;
}

// Every rule a plan follows; `keyframes` are the file's (for an indexed plan).
void expect_plan_rules(const SegmentPlan& plan, double d, const std::vector<double>& keyframes) {
  ASSERT_FALSE(plan.segments.empty());
  EXPECT_DOUBLE_EQ(plan.total_duration_sec, d);
  // Starting at 1 keeps the expected target at 1 or more even when every span is shorter.
  double longest = 1;
  for (std::size_t i = 0; i < plan.segments.size(); ++i) {
    const auto& s = plan.segments[i];
    EXPECT_EQ(s.index, i);
    if (i == 0) {
      EXPECT_EQ(s.start_sec, 0);
    } else {
      const auto& before = plan.segments[i - 1];
      EXPECT_NEAR(s.start_sec, before.start_sec + before.duration_sec, 1e-9);
    }
    longest = std::max(longest, s.duration_sec);
    const bool last = i + 1 == plan.segments.size();
    if (!last) {
      // The opening span may be as short as 1 s and later ones need 4 s; the last is exempt, as it
      // takes whatever remains.
      EXPECT_GE(s.duration_sec, i == 0 ? 1.0 : 4.0 - 1e-9) << "span " << i;
      // A cut must leave 0.8 s of media behind it: with d = 20, none may fall after 19.2.
      EXPECT_GE(d - (s.start_sec + s.duration_sec), 0.8 - 1e-9) << "span " << i << " cut too late";
    } else {
      EXPECT_GE(s.start_sec + s.duration_sec, d - 1e-9);
    }
    if (d > 30) {
      EXPECT_LE(s.duration_sec, 25);
    }
  }
  EXPECT_EQ(plan.target_duration_sec, static_cast<std::uint64_t>(std::ceil(longest)));
  // Without an index the cuts owe nothing to keyframes, so the checks below would not hold.
  if (!plan.indexed) return;
  // Cut at keyframes, and at every keyframe the rules allow.
  for (std::size_t i = 1; i < plan.segments.size(); ++i)
    EXPECT_TRUE(has_time(keyframes, plan.segments[i].start_sec)) << plan.segments[i].start_sec;
  // The converse check: a keyframe that starts no span must lie too close to the start of the span
  // holding it. With keyframes at 0, 1.2, 2.4 and 7.0, a cut at 1.2 passes the 1 s minimum, 2.4 is
  // only 1.2 s further on and may be left out, and 7.0 is 5.8 s on and must be a cut.
  for (double k : keyframes) {
    if (!(k > 0.05 && k < d - 0.8)) continue;
    // The result less one serves as the index of the span that holds k.
    auto at = spans_started_at_with_tolerance(plan.segments, k) - 1;
    const auto& span = plan.segments[at];
    if (near(span.start_sec, k)) continue;
    EXPECT_LT(k - span.start_sec, at == 0 ? 1.0 : 4.0) << "keyframe " << k << " was left out";
  }
}

// Both ends are inclusive, so last - first is one less than the byte count.
struct Read {
  std::uint64_t first, last;
};

class KeyframeFixtures : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test processes running at the same time out of each other's directory.
    dir_ = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                     ("cv-keyframes-" + std::to_string(::getpid())));
    std::filesystem::create_directories(*dir_);
  }
  static void TearDownTestSuite() {
    // With an error code, remove_all reports a failed removal there instead of throwing, so
    // leftovers do not fail the suite.
    std::error_code ec;
    std::filesystem::remove_all(*dir_, ec);
    delete dir_;
  }
  static std::filesystem::path* dir_;
};
std::filesystem::path* KeyframeFixtures::dir_ = nullptr;

TEST_F(KeyframeFixtures, TimesEqualFfprobeAndPlansFollowEveryRule) {
  for (const auto& f : fx::keyframe_fixtures()) {
    SCOPED_TRACE(f.name);
    auto path = fx::make_fixture(*dir_, f);
    ASSERT_TRUE(path) << "ffmpeg could not make " << f.name;
    const auto bytes = fx::file_bytes(*path);
    const auto expected = fx::ffprobe_keyframes(*path);
    ASSERT_GE(expected.size(), 3u);
    auto probed = cv::test_support::probe(path->string());
    ASSERT_TRUE(probed);
    // A live Matroska file carries no duration: the probe's stands in.
    const double probed_duration = cv::test_support::duration_of(*probed);
    // If the probe has no duration either, the fixture's nominal length is used, since the plan
    // needs a positive one.
    const double duration = probed_duration > 0 ? probed_duration : f.seconds;

    std::vector<Read> reads;
    auto index = run_keyframe_walk(bytes.size(), [&](const RangeRequest& r) {
      reads.push_back({r.first, r.last});
      return read_memory_range(bytes, r.first, r.last);
    });
    const std::string name = f.name;
    const bool no_index = name == "no_cues.mkv" || name == "fragmented.mp4";
    if (no_index) {
      // Both outcomes are accepted: no index at all, or one that carries no keyframes.
      EXPECT_TRUE(!index || index->keyframes.empty());
    } else {
      ASSERT_TRUE(index);
      auto found = fx::distinct_sorted(index->keyframes);
      // Equal sizes are asserted first because the loop below indexes both lists in step.
      ASSERT_EQ(found.size(), expected.size());
      for (std::size_t i = 0; i < found.size(); ++i) EXPECT_NEAR(found[i], expected[i], 0.0015);
      ASSERT_TRUE(index->container_duration);
      EXPECT_NEAR(*index->container_duration, probed_duration, 0.1);
    }

    // What each layout costs.
    ASSERT_FALSE(reads.empty());
    EXPECT_EQ(reads[0].first, 0u);
    // 128 KiB is requested even when the file is shorter.
    EXPECT_EQ(reads[0].last, 131071u);
    if (name == "cues_end.mkv") {
      ASSERT_EQ(reads.size(), 3u);  // head, the Cues header at its SeekHead position, the Cues
      // The payload follows a 4-byte ID and a 2-byte size; a Cues whose size field had another
      // width would shift this offset.
      EXPECT_EQ(reads[2].first, reads[1].first + 6);
    } else if (name == "cues_front.mkv" || name == "faststart.mp4") {
      EXPECT_EQ(reads.size(), 1u);
    } else if (name == "no_seek_cues.mkv" || name == "no_cues.mkv") {
      ASSERT_LE(reads.size(), 3u);  // head, maybe a side element, then the last MiB
      EXPECT_EQ(reads.back().last, bytes.size() - 1);
      // A file of 1,500,000 bytes is read from 451,424; one of 1 MiB or less is read again from 0.
      EXPECT_EQ(reads.back().first, bytes.size() > (1u << 20) ? bytes.size() - (1u << 20) : 0u);
    } else if (name == "moov_end.mp4") {
      ASSERT_GE(reads.size(), 3u);  // head, box headers past it, "moov"
      // Sixteen bytes hold the longest header read here: 32-bit size, type and 64-bit size.
      for (std::size_t i = 1; i + 1 < reads.size(); ++i) EXPECT_EQ(reads[i].last - reads[i].first, 15u);
      EXPECT_GT(reads.back().last - reads.back().first, 15u);
      EXPECT_EQ(reads.back().last, bytes.size() - 1);
    }

    auto outcome = plan_from_keyframe_index(index, duration);
    ASSERT_TRUE(outcome);
    ASSERT_TRUE(std::holds_alternative<SegmentPlan>(*outcome));
    const auto& plan = std::get<SegmentPlan>(*outcome);
    EXPECT_EQ(plan.indexed, !no_index);
    // The plan is held to ffprobe's times, not the index's own, so an error in the index cannot
    // vouch for itself.
    expect_plan_rules(plan, duration, expected);
    if (!plan.indexed) {
      const auto uniform = plan_uniform_segments(duration);
      EXPECT_EQ(segment_plan_to_json(plan), segment_plan_to_json(uniform));
    }
  }
}

}  // namespace
}  // namespace corvanta::media
