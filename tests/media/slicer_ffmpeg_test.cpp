// The slicer fed with real ffmpeg output: clips made at test time are served
// over loopback HTTP (as the server's stream route serves them), remuxed by
// ffmpeg with the worker's command line, cut into planned segments, and
// played back by ffmpeg through the HLS playlists.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "decoder/hls/variant_attributes.hpp"
#include "fmp4/boxes.hpp"
#include "fmp4/fragment.hpp"
#include "hls/playlist.hpp"
#include "hls/segment_name.hpp"
#include "loopback_file_server.hpp"
#include "slicer_host.hpp"
#include "support/media_tools.hpp"

extern char** environ;

namespace corvanta::media {
namespace {

namespace fs = std::filesystem;
namespace ts = cv::test_support;
using namespace test;

constexpr double kClipSeconds = 20;
constexpr int kRate = 25;

struct Fixture {
  std::string name;
  std::string file;  // served at "/" + file
  bool hevc = false;
  bool audio_copy = true;
  int gop = kRate;  // frames between key frames
};

// Clips and outputs of this process, removed when it exits.
struct WorkDir {
  fs::path path = fs::temp_directory_path() / ("cv_slicer_" + std::to_string(::getpid()));
  WorkDir() { fs::create_directories(path); }
  ~WorkDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};
void PrintTo(const Fixture& f, std::ostream* os) { *os << f.name; }

fs::path work_dir() {
  static const WorkDir dir;
  return dir.path;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Makes the clip once per test run.
fs::path clip_for(const Fixture& f) {
  const fs::path out = work_dir() / f.file;
  if (fs::exists(out)) return out;
  ts::RunResult r;
  if (f.hevc) {
    r = ts::run_to_end(
        {ts::ffmpeg_path(), "-nostdin", "-hide_banner", "-v", "error", "-y", "-f", "lavfi", "-i",
         "testsrc=size=320x240:rate=25:duration=20", "-f", "lavfi", "-i",
         "sine=frequency=440:sample_rate=44100:duration=20", "-map", "0:v", "-map", "1:a", "-c:v", "libx265",
         "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-x265-params",
         "keyint=25:min-keyint=25:scenecut=0:open-gop=0:log-level=error", "-tag:v", "hvc1", "-c:a", "aac",
         "-b:a", "64k", "-shortest", out.string()},
        ts::current_environment(), std::chrono::seconds(120));
  } else {
    ts::ClipSpec spec;
    spec.seconds = kClipSeconds;
    spec.gop = f.gop;
    r = ts::make_clip(out, spec);
  }
  EXPECT_TRUE(r.exited_zero()) << r.err;
  return out;
}

// Key frame times of the first video stream, from ffprobe.
std::vector<double> keyframes_of(const fs::path& clip) {
  const auto r = ts::run_to_end({ts::ffprobe_path(), "-v", "error", "-select_streams", "v:0", "-show_entries",
                                 "packet=pts_time,flags", "-of", "csv=p=0", clip.string()},
                                ts::current_environment());
  std::vector<double> out;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    const auto comma = line.find(',');
    if (comma == std::string::npos || line.find('K', comma) == std::string::npos) continue;
    out.push_back(std::stod(line.substr(0, comma)));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Spans cut at key frames: the first at least 1 s, later ones at least 4 s.
std::shared_ptr<const SegmentPlan> plan_from_keyframes(const std::vector<double>& keys, double d) {
  auto p = std::make_shared<SegmentPlan>();
  double a = 0;
  for (double k : keys) {
    const double least = p->segments.empty() ? 1 : 4;
    if (k > 0.05 && d - k >= 0.8 && k - a >= least) {
      p->segments.push_back({p->segments.size(), a, k - a});
      a = k;
    }
  }
  p->segments.push_back({p->segments.size(), a, d - a});
  p->total_duration_sec = d;
  p->target_duration_sec = static_cast<std::uint64_t>(std::ceil(max_span_duration(p->segments, 1)));
  p->indexed = true;
  return p;
}

std::shared_ptr<const SegmentPlan> even_plan(double span, double d) {
  auto p = std::make_shared<SegmentPlan>();
  for (double a = 0; a < d - 0.01; a += span) p->segments.push_back({p->segments.size(), a, std::min(span, d - a)});
  p->total_duration_sec = d;
  p->target_duration_sec = static_cast<std::uint64_t>(std::ceil(span));
  return p;
}

std::string three_decimals(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f", v);
  return buf;
}

// The worker's ffmpeg command line for segment `index`.
std::vector<std::string> remux_args(const Fixture& f, const std::string& url, const SegmentPlan& plan,
                                    std::uint64_t index, double start_time) {
  const bool quick = true;  // .mp4 and .mkv both probe quickly
  const bool unseekable = f.file.ends_with(".mkv");
  std::vector<std::string> a{ts::ffmpeg_path(), "-hide_banner", "-loglevel", "error"};
  if (index == 0 || quick)
    a.insert(a.end(), {"-probesize", "1000000", "-analyzeduration", "500000"});
  else
    a.insert(a.end(), {"-probesize", "4000000", "-analyzeduration", "1500000"});
  if (index > 0) {
    const double start = index < plan.segments.size() ? plan.segments[index].start_sec : 0;
    a.insert(a.end(), {"-ss", three_decimals(std::max(start + start_time + 0.15, 0.0)), "-copyts"});
  } else {
    a.push_back("-copyts");
    if (unseekable) a.insert(a.end(), {"-seekable", "0"});
  }
  a.insert(a.end(), {"-i", url, "-avoid_negative_ts", "make_non_negative", "-map", "0:V:0", "-map", "0:a:0?", "-c:v",
                     "copy"});
  if (f.hevc) a.insert(a.end(), {"-tag:v", "hvc1"});
  if (f.audio_copy)
    a.insert(a.end(), {"-c:a", "copy"});
  else
    a.insert(a.end(), {"-c:a", "aac", "-b:a", "192k", "-ac", "2"});
  a.insert(a.end(), {"-sn", "-dn", "-map_chapters", "-1", "-map_metadata", "-1", "-f", "mp4", "-use_editlist", "0",
                     "-movflags", "+frag_keyframe+empty_moov+default_base_moof+frag_discont", "pipe:1"});
  return a;
}

// ffmpeg with its standard output on a pipe, as the worker runs it.
struct RemuxChild {
  pid_t pid = -1;
  int out = -1;
  fs::path err_path;

  explicit RemuxChild(const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    err_path = work_dir() / ("ffmpeg_err_" + std::to_string(fds[0]) + ".txt");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    posix_spawn_file_actions_addclose(&fa, fds[1]);
    std::vector<char*> argv;
    for (const auto& s : args) argv.push_back(const_cast<char*>(s.c_str()));
    argv.push_back(nullptr);
    const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    out = fds[0];
    if (rc != 0) throw std::runtime_error("spawn ffmpeg");
  }
  ~RemuxChild() {
    if (out >= 0) ::close(out);
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  bool read(std::string& chunk) {
    chunk.resize(kSlicerReadBuffer);
    const ssize_t n = ::read(out, chunk.data(), chunk.size());
    chunk.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return n > 0;
  }
  // The exit status once ffmpeg's output has ended.
  int wait() {
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
    return status;
  }
  void kill() {
    ::kill(pid, SIGKILL);
    wait();
  }
  std::string errors() const { return read_file(err_path); }
};

struct Sliced {
  SharedBytes init;
  std::map<std::int64_t, SharedBytes> segments;
  Fmp4Slicer::EndKind end = Fmp4Slicer::EndKind::Failed;
  int exit_status = -1;
  int waits = 0;
};

// Runs one worker's worth of slicing: ffmpeg from `index`, the slicer on its
// output, and the end of the task as the worker does it.
Sliced slice(const Fixture& f, const std::string& url, std::shared_ptr<const SegmentPlan> plan, std::uint64_t index,
             double start_time) {
  TestSlicerHost host;
  host.req = static_cast<std::int64_t>(index);
  host.win = 2;  // small, so the slicer waits on the player and ffmpeg on its pipe
  host.start = start_time;
  Fmp4Slicer slicer(host, plan, host.store, index, 0);
  RemuxChild child(remux_args(f, url, *plan, index, start_time));
  Sliced out;
  out.end = drive_slicer(slicer, [&](std::string& chunk) { return child.read(chunk); },
                         [&] {
                           ++out.waits;
                           ++host.req;  // the player asks for the next segment
                           return true;
                         })
                .kind;
  if (out.end != Fmp4Slicer::EndKind::StreamEnded) {
    child.kill();
  } else {
    slicer.flush();
    out.exit_status = child.wait();
    if (WIFEXITED(out.exit_status) && WEXITSTATUS(out.exit_status) == 0) slicer.fill_tail_after_clean_exit();
  }
  EXPECT_EQ(child.errors(), "") << f.name;
  out.init = host.store.get_init();
  out.segments = host.emitted;
  return out;
}

double start_time_of(const nlohmann::json& probed) {
  try {
    const double s = std::stod(probed.at("format").at("start_time").get<std::string>());
    return s > 0 ? s : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

// Video frames ffmpeg decodes from `input` (a file or a playlist URL), read
// from its start to its end; the test fails on any decoder message.
std::size_t decoded_frames(const std::string& input) {
  const auto r = ts::run_to_end({ts::ffmpeg_path(), "-nostdin", "-hide_banner", "-v", "error", "-i", input, "-map",
                                 "0:v", "-f", "framemd5", "-"},
                                ts::current_environment(), std::chrono::seconds(120));
  EXPECT_TRUE(r.exited_zero()) << input << ": " << r.err;
  EXPECT_EQ(r.err, "") << input;
  std::size_t frames = 0;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) frames += !line.empty() && line.front() != '#';
  return frames;
}

class SlicerWithFfmpeg : public ::testing::TestWithParam<Fixture> {};

TEST_P(SlicerWithFfmpeg, EveryPlannedSegmentFromTheStartAndFromASeek) {
  const Fixture& f = GetParam();
  const fs::path clip = clip_for(f);
  ASSERT_TRUE(fs::exists(clip));
  const auto probed = ts::probe(clip.string());
  ASSERT_TRUE(probed);
  const double duration = ts::duration_of(*probed);
  const double start_time = start_time_of(*probed);
  const auto keys = keyframes_of(clip);
  ASSERT_FALSE(keys.empty());
  const auto plan = f.gop == kRate ? plan_from_keyframes(keys, duration) : even_plan(2, duration);
  ASSERT_GE(plan->segments.size(), 5u);
  LoopbackFileServer files;
  files.put("/" + f.file, read_file(clip));
  const std::string url = files.url("/" + f.file) ;

  for (const std::uint64_t first : {std::uint64_t{0}, std::uint64_t{3}}) {
    SCOPED_TRACE(f.name + " from segment " + std::to_string(first));
    const Sliced s = slice(f, url, plan, first, start_time);
    EXPECT_EQ(s.end, Fmp4Slicer::EndKind::StreamEnded);
    EXPECT_TRUE(WIFEXITED(s.exit_status) && WEXITSTATUS(s.exit_status) == 0);
    EXPECT_GT(s.waits, 0);
    ASSERT_TRUE(s.init);
    EXPECT_EQ(s.init->substr(4, 4), "ftyp");
    const auto boxes = walk_boxes(*s.init);
    ASSERT_EQ(boxes.size(), 2u);
    const auto info = parse_init_segment(std::string_view(*s.init).substr(boxes[1].content_start - 8));
    ASSERT_TRUE(info);

    std::string joined = *s.init;
    std::size_t fillers = 0;
    std::optional<double> first_time;
    for (std::uint64_t i = first; i < plan->segments.size(); ++i) {
      const auto it = s.segments.find(static_cast<std::int64_t>(i));
      ASSERT_NE(it, s.segments.end()) << "segment " << i;
      const std::string& seg = *it->second;
      EXPECT_EQ(seg.substr(4, 4), "moof") << "segment " << i;
      joined += seg;
      if (seg.size() == kEmptyFragmentSize) {
        ++fillers;
        continue;
      }
      const auto timing = parse_fragment_timing(seg, info->track_id);
      ASSERT_TRUE(timing) << "segment " << i;
      const double t = static_cast<double>(timing->base_decode_time) / info->timescale - start_time;
      const auto& span = plan->segments[i];
      if (!first_time) first_time = t;
      // A seek's first segment may open with the fragment of the key frame
      // before its start, which covers the gap up to the next key frame.
      double earliest = span.start_sec - 0.15;
      if (i == first && first > 0)
        for (double k : keys)
          if (k <= span.start_sec + 1e-3) earliest = std::min(earliest, k - 0.15);
      EXPECT_GE(t, earliest - 1e-6) << "segment " << i;
      EXPECT_LT(t, span.start_sec + span.duration_sec) << "segment " << i;
    }
    EXPECT_EQ(s.segments.size(), plan->segments.size() - first);
    // Key frames every 4 s against 2-second spans: every other one is a filler.
    EXPECT_EQ(fillers, f.gop == kRate ? 0u : (plan->segments.size() - first) / 2);

    const fs::path out = work_dir() / (f.name + "_" + std::to_string(first) + ".mp4");
    std::ofstream(out, std::ios::binary) << joined;
    // Decoding starts at the key frame of the first fragment (whose decode
    // time runs ahead of it by the reorder delay when there are B-frames).
    ASSERT_TRUE(first_time);
    double from = 0;
    for (double k : keys)
      if (std::abs(k - *first_time) < std::abs(from - *first_time)) from = k;
    EXPECT_NEAR(static_cast<double>(decoded_frames(out.string())), (duration - from) * kRate, 1.5);

    if (first != 0) continue;
    // The playlists, read by ffmpeg from a loopback server to the end.
    decoder::MediaProbeResult probe;
    for (const auto& st : probed->at("streams")) {
      decoder::MediaProbeTrack t;
      t.Type = st.value("codec_type", "");
      t.Codec = st.value("codec_name", "");
      if (t.Type == "video") {
        t.Width = st.value("width", 0);
        t.Height = st.value("height", 0);
      }
      probe.Tracks.push_back(t);
    }
    probe.FileSize = static_cast<std::int64_t>(fs::file_size(clip));
    probe.DurationNS = static_cast<std::int64_t>(duration * 1e9);
    const auto attributes = decoder::hls_variant_attributes(probe);
    ASSERT_TRUE(attributes.codecs);
    EXPECT_EQ(attributes.codecs->substr(0, 4), f.hevc ? "hvc1" : "avc1");
    const std::string query = "index=1&audio=0";
    LoopbackFileServer hls;
    hls.put("/hls/master.m3u8", write_master_playlist(attributes, "stream.m3u8?" + query));
    hls.put("/hls/stream.m3u8", write_media_playlist(*plan, query));
    hls.put("/hls/init.mp4", *s.init);
    for (const auto& [i, bytes] : s.segments) hls.put("/hls/" + segment_file_name(static_cast<std::uint64_t>(i)), *bytes);
    EXPECT_NEAR(static_cast<double>(decoded_frames(hls.url("/hls/master.m3u8"))), duration * kRate, 1.5);
    EXPECT_GE(hls.requests(), static_cast<int>(plan->segments.size()) + 3);
  }
}

INSTANTIATE_TEST_SUITE_P(Clips, SlicerWithFfmpeg,
                         ::testing::Values(Fixture{"h264_mp4", "h264.mp4"},
                                           Fixture{"h264_mkv", "h264.mkv", false, false},
                                           Fixture{"hevc_mp4", "hevc.mp4", true},
                                           Fixture{"sparse_keyframes", "sparse.mp4", false, true, 4 * kRate}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace corvanta::media
