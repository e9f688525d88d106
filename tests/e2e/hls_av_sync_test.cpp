// HLS keeps the source's timing of audio against video. Clips with B-frames
// (so video is decoded ahead of when it is shown) carry a white flash and a
// beep at the same instants; the gap from flash to beep in the server's HLS
// output (the init segment and the segments joined, as a player reads them)
// equals the source's within a frame, from the start and from a seek.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "e2e/e2e_world.hpp"
#include "support/media_tools.hpp"
#include "support/seed_session.hpp"

namespace cv::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kRate = 25;
constexpr double kClipSeconds = 40;
// Flash and beep together, once near the start and once far into the clip.
constexpr double kEarlyMark = 1.0;
constexpr double kLateMark = 30.0;

struct SyncClip {
  std::string name;
  std::string file;
  std::vector<std::string> video;  // encoder arguments, B-frames on, a key frame every 2 s
};

const std::vector<SyncClip>& sync_clips() {
  static const std::vector<SyncClip> clips{
      {"h264_mp4", "sync.mp4", {"-c:v", "libx264", "-preset", "veryfast", "-bf", "3", "-g", "50", "-sc_threshold", "0"}},
      {"h264_mkv", "sync.mkv", {"-c:v", "libx264", "-preset", "veryfast", "-bf", "3", "-g", "50", "-sc_threshold", "0"}},
      {"hevc_mkv",
       "sync_hevc.mkv",
       {"-c:v", "libx265", "-preset", "ultrafast", "-x265-params",
        "keyint=50:min-keyint=50:scenecut=0:bframes=3:log-level=error"}},
  };
  return clips;
}

std::string seconds_text(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", v);
  return buf;
}

ts::RunResult make_sync_clip(const fs::path& out, const SyncClip& clip) {
  const std::string frames = "eq(n," + std::to_string(static_cast<int>(kEarlyMark * kRate)) + ")+eq(n," +
                             std::to_string(static_cast<int>(kLateMark * kRate)) + ")";
  const auto beep = [](double at) { return "between(t," + seconds_text(at) + "," + seconds_text(at + 0.1) + ")"; };
  std::vector<std::string> argv{ts::ffmpeg_path(), "-nostdin", "-hide_banner", "-v", "error", "-y", "-f", "lavfi", "-i",
                                "testsrc2=size=320x240:rate=" + std::to_string(kRate) +
                                    ":duration=" + seconds_text(kClipSeconds) +
                                    ",drawbox=c=white:t=fill:enable='" + frames + "'",
                                "-f", "lavfi", "-i",
                                "sine=frequency=1000:sample_rate=48000:duration=" + seconds_text(kClipSeconds) +
                                    ",volume=0:enable='not(" + beep(kEarlyMark) + "+" + beep(kLateMark) + ")'",
                                "-map", "0:v", "-map", "1:a", "-pix_fmt", "yuv420p"};
  argv.insert(argv.end(), clip.video.begin(), clip.video.end());
  argv.insert(argv.end(), {"-c:a", "aac", "-b:a", "128k", out.string()});
  return ts::run_to_end(argv, ts::current_environment(), 180000ms);
}

// The times a frame metadata key shows up in ffmpeg's print of `filters`
// over the first stream of `kind` ("v" or "a"), in the input's own
// timestamps (edit lists applied, as a player shows them).
std::vector<double> marked_times(const std::string& input, const std::string& kind, const std::string& filters,
                                 const std::string& key, double least) {
  const auto r = ts::run_to_end({ts::ffmpeg_path(), "-nostdin", "-hide_banner", "-v", "error", "-copyts", "-i", input,
                                 "-map", "0:" + kind + ":0", kind == "v" ? "-vf" : "-af",
                                 filters + (kind == "v" ? ",metadata" : ",ametadata") + "=print:key=" + key + ":file=-", "-f", "null", "-"},
                                ts::current_environment(), 120000ms);
  EXPECT_TRUE(r.exited_zero()) << input << ": " << r.err;
  std::vector<double> out;
  std::istringstream lines(r.out);
  double at = -1;
  for (std::string line; std::getline(lines, line);) {
    if (const auto p = line.find("pts_time:"); p != std::string::npos) at = std::stod(line.substr(p + 9));
    if (line.rfind(key + "=", 0) == 0 && std::stod(line.substr(key.size() + 1)) >= least) out.push_back(at);
  }
  return out;
}

// Flash to beep, for each flash of `input` that has a beep within 0.5 s.
std::vector<double> flash_to_beep(const std::string& input) {
  const auto flashes = marked_times(input, "v", "signalstats", "lavfi.signalstats.YAVG", 200);
  const auto beeps = marked_times(input, "a", "silencedetect=n=-30dB:d=0.05", "lavfi.silence_end", 0);
  std::vector<double> gaps;
  for (double f : flashes)
    for (double b : beeps)
      if (std::abs(b - f) < 0.5) gaps.push_back(b - f);
  return gaps;
}

// The planned segment starts of a media playlist.
std::vector<double> segment_starts(const std::string& playlist) {
  std::vector<double> out;
  std::istringstream lines(playlist);
  double at = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("#EXTINF:", 0) != 0) continue;
    out.push_back(at);
    at += std::stod(line.substr(8));
  }
  return out;
}

std::string segment_name(std::size_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "seg-%05zu.m4s", n);
  return buf;
}

class HlsAvSync : public ::testing::Test {
 protected:
  void SetUp() override {
    media_ = ts::fresh_temp_dir("e2e-hls-sync");
    std::vector<std::string> paths;
    for (const auto& c : sync_clips()) {
      // The Matroska H.264 clip is the MP4's streams copied.
      const auto made = c.name == "h264_mkv"
                            ? ts::run_to_end({ts::ffmpeg_path(), "-nostdin", "-hide_banner", "-v", "error", "-y",
                                              "-i", (media_ / "sync.mp4").string(), "-c", "copy",
                                              (media_ / c.file).string()},
                                             ts::current_environment())
                            : make_sync_clip(media_ / c.file, c);
      ASSERT_TRUE(made.exited_zero()) << c.name << ": " << made.err;
      paths.push_back((media_ / c.file).string());
    }
    seeder_ = std::make_unique<ts::SeederProcess>(seeder_binary(), paths);
    ASSERT_TRUE(seeder_->started()) << seeder_->output();
    ASSERT_EQ(seeder_->torrents().size(), sync_clips().size());
    server_ = std::make_unique<ts::ServerProcess>(server_binary(), run_);
    ASSERT_TRUE(server_->started()) << server_->output();
    for (const auto& t : seeder_->torrents()) {
      const auto added = torrents_call(server_->base_url(), {{"action", "add"}, {"link", t.magnet}});
      ASSERT_EQ(added.status, 200) << added.body;
    }
  }
  void TearDown() override {
    server_.reset();
    seeder_.reset();
    std::error_code ec;
    fs::remove_all(media_, ec);
  }

  std::string gst(std::size_t n, const std::string& resource, const std::string& query) const {
    return server_->base_url() + "/gst/" + seeder_->torrents().at(n).info_hash + "/" + resource + "?" + query;
  }
  std::string fetched(std::size_t n, const std::string& resource, const std::string& query) {
    const auto r = ts::get_as_player(gst(n, resource, query));
    EXPECT_EQ(r.status, 200) << resource << ": " << r.body;
    return r.body;
  }

  fs::path media_;
  std::unique_ptr<ts::SeederProcess> seeder_;
  ts::LoopbackRun run_;
  std::unique_ptr<ts::ServerProcess> server_;
};

TEST_F(HlsAvSync, FlashToBeepIsTheSourcesFromTheStartAndAfterASeek) {
  for (std::size_t n = 0; n < sync_clips().size(); ++n) {
    const SyncClip& clip = sync_clips()[n];
    SCOPED_TRACE(clip.name);
    const auto source = flash_to_beep((media_ / clip.file).string());
    ASSERT_EQ(source.size(), 2u) << "the source's own marks";

    // From the start, as a player asks: master, media playlist, init, then
    // the segments up to past the first mark.
    ASSERT_EQ(ts::get_as_player(gst(n, "master.m3u8", "index=1")).status, 200);
    const auto starts = segment_starts(fetched(n, "stream.m3u8", "index=1&audio=0"));
    ASSERT_GT(starts.size(), 4u);
    std::string played = fetched(n, "init.mp4", "index=1&audio=0");
    for (std::size_t i = 0; i < starts.size() && starts[i] < kEarlyMark + 2; ++i)
      played += fetched(n, segment_name(i), "index=1&audio=0");

    // A seek: a session whose first request is the segment of the late mark,
    // so its ffmpeg starts there.
    std::size_t late = 0;
    while (late + 1 < starts.size() && starts[late + 1] <= kLateMark - 0.5) ++late;
    const std::string q = "index=1&audio=0&sid=seek";
    std::string sought = fetched(n, segment_name(late), q);
    sought = fetched(n, "init.mp4", q) + sought + fetched(n, segment_name(late + 1), q);

    const std::vector<std::pair<std::string, std::string>> outputs{{"start", played}, {"seek", sought}};
    for (std::size_t k = 0; k < outputs.size(); ++k) {
      const auto& [what, bytes] = outputs[k];
      const fs::path out = media_ / (clip.name + "_" + what + ".mp4");
      std::ofstream(out, std::ios::binary) << bytes;
      const auto gaps = flash_to_beep(out.string());
      ASSERT_EQ(gaps.size(), 1u) << what;
      EXPECT_LT(std::abs(gaps[0] - source[k]), 1.0 / kRate)
          << what << ": flash to beep " << gaps[0] << " s, in the source " << source[k] << " s";
    }
  }
}

}  // namespace
}  // namespace cv::e2e
