// Probing files of a loopback swarm through the running server: ffprobe
// reads them over the server's own stream route, the results are cached in
// memory and in the database, HDR10 is found in a real x265 stream, and a
// playlist under a video name opens no other connection.
#include <utility>  // before Asio (g++ 12)

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "bridge/async_harness.hpp"
#include "db/db.hpp"
#include "decoder/probe/ffprobe_json.hpp"
#include "decoder/probe/probe_lookup.hpp"
#include "decoder/probe/probe_media.hpp"
#include "http_torrents/torrent_ops.hpp"
#include "server/blocking_pool.hpp"
#include "server/run_server.hpp"
#include "support/canned_http_server.hpp"
#include "support/loopback_server_root.hpp"
#include "support/media_tools.hpp"
#include "support/seed_session.hpp"

namespace corvanta::decoder {
namespace {

namespace fs = std::filesystem;
namespace ts = cv::test_support;
using namespace std::chrono_literals;

// The temporary stream closes at the end of the statement, so the whole text is on disk before the
// next step reads it. A second call with the same path replaces the content.
void write_file(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// A missing file counts as 0 lines, and a last line without a newline still counts as one.
std::size_t line_count(const fs::path& p) {
  std::ifstream in(p);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

// -nostdin keeps ffmpeg off the test's own input, -y lets it replace a file left there, and -v
// error leaves just the errors in the text that make_media quotes. A run gets 120 seconds.
ts::RunResult ffmpeg(std::vector<std::string> args) {
  std::vector<std::string> argv = {ts::ffmpeg_path(), "-nostdin", "-hide_banner", "-v", "error", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  return ts::run_to_end(argv, ts::current_environment(), 120s);
}

// Input 0 is the picture and input 1 a 440 Hz tone; the -map numbers in the recipes below count on
// this order.
std::vector<std::string> lavfi_inputs(double seconds) {
  const std::string d = std::to_string(seconds);
  return {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=" + d,
          "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=" + d};
}

// ffmpeg writes `name` into the folder; the answer says what went wrong.
std::string make_media(const fs::path& folder, const std::string& name) {
  const fs::path out = folder / name;
  // The argument list grows in the order ffmpeg needs: the inputs, then the recipe's own inputs
  // and output options, and the output path last. The mp4 branch leaves the list unused and
  // returns early.
  std::vector<std::string> a = lavfi_inputs(3);
  auto add = [&a](std::initializer_list<std::string> more) { a.insert(a.end(), more); };
  if (name.ends_with(".mp4")) {
    return ts::make_clip(out, {3.0}).exited_zero() ? "" : "mp4 clip failed";
  } else if (name.ends_with("tracks.mkv")) {
    // The subtitle source goes one folder up, outside the folder the torrent is made of, so it
    // does not turn into a seeded file.
    write_file(folder.parent_path() / "subs.srt", "1\n00:00:00,500 --> 00:00:02,000\nHello\n");
    // The second tone becomes input 2 and the subtitles input 3, so the maps give four streams in
    // a fixed order: video, audio, audio, subtitles. The -ac:a:1 option makes the second audio
    // stream stereo, and the test reads that channel count and the tags back by position.
    add({"-f", "lavfi", "-i", "sine=frequency=880:sample_rate=48000:duration=3", "-i",
         (folder.parent_path() / "subs.srt").string(), "-map", "0:v", "-map", "1:a", "-map", "2:a", "-map", "3:s",
         "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", "-ac:a:1", "2", "-c:s", "srt",
         "-metadata:s:a:0", "language=eng", "-metadata:s:a:1", "language=fre", "-metadata:s:a:1",
         "title=Commentary", "-metadata:s:s:0", "language=ger"});
  } else if (name.ends_with("clip.ts")) {
    add({"-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", "-f", "mpegts"});
  } else if (name.ends_with(".avi")) {
    add({"-c:v", "mpeg4", "-c:a", "libmp3lame"});
  } else if (name.ends_with("hdr.ts") || name.ends_with("sdr.ts")) {
    // Both files go through the same encoder and container. They differ in pixel format and in the
    // parameters added below, so a difference in the HDR fields comes from these.
    const bool hdr = name.ends_with("hdr.ts");
    std::string params = "log-level=error";
    if (hdr)
      params += ":hdr10=1:colorprim=bt2020:transfer=smpte2084:colormatrix=bt2020nc"
                ":master-display=G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)L(10000000,1)"
                ":max-cll=1000,400";
    // With just the picture mapped, the tone of input 1 is left out and the video is the first
    // track.
    add({"-map", "0:v", "-c:v", "libx265", "-preset", "ultrafast", "-pix_fmt", hdr ? "yuv420p10le" : "yuv420p",
         "-x265-params", params, "-f", "mpegts"});
  } else {
    return "no recipe for " + name;
  }
  a.push_back(out.string());
  auto r = ffmpeg(a);
  return r.exited_zero() ? "" : name + ": " + r.err;
}

// The expected record: the local file as ffprobe sees it, read the same way.
MediaProbeResult local_probe(const fs::path& file) {
  auto doc = ts::probe(file.string());
  EXPECT_TRUE(doc) << file;
  // A failed probe or parse is recorded as a test failure and gives an empty record, so the
  // caller's comparison can go on without reading a missing value.
  auto parsed = doc ? parse_ffprobe_json(doc->dump()) : std::nullopt;
  EXPECT_TRUE(parsed) << file;
  return parsed.value_or(MediaProbeResult{});
}

// Tests call seed_and_start once, then probe files by name; stop and start in between make a
// restart over the same root folder. The helpers assert inside themselves, and a fatal failure
// there leaves just the helper, so a test has to check HasFatalFailure after calling one.
class ProbeThroughServer : public ::testing::Test {
 protected:
  void SetUp() override {
    media_ = root_ / "seed" / "probe_media";
    fs::create_directories(media_);
    fs::create_directories(root_ / "tools");
    // The server's ffprobe: the real one, counting its runs.
    const auto tool = root_ / "tools" / "ffprobe";
    // Each run adds one line to the runs file, which makes the line count the number of runs. The
    // exec then puts the real ffprobe in the shell's place, so its output and exit status reach
    // the server unchanged, and "$@" keeps every argument whole.
    write_file(tool, "#!/bin/sh\necho run >> '" + runs_file().string() + "'\nexec '" + ts::ffprobe_path() +
                         "' \"$@\"\n");
    // A file written through a stream has no execute permission, and the server could not run the
    // script without it.
    fs::permissions(tool, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    write_file(runs_file(), "");
  }
  // A test that failed before its start has no server to stop. The server goes down before the
  // seeder it downloads from.
  void TearDown() override {
    if (server_) stop();
    seeder_.reset();
  }

  fs::path runs_file() const { return root_ / "runs.txt"; }
  std::size_t ffprobe_runs() const { return line_count(runs_file()); }

  // Makes the files, seeds them as one torrent and starts the server on it.
  void seed_and_start(const std::vector<std::string>& names) {
    for (const auto& n : names) ASSERT_EQ(make_media(media_, n), "");
    // The torrent covers whatever the folder holds by now, including files a test wrote there
    // before this call without naming them.
    auto made = ts::make_torrent_of(media_, 0, ts::TorrentFormat::v1);
    seeder_ = std::make_unique<ts::SeedSession>();
    // The seeder gets the parent folder, since the paths in a torrent of a folder begin with that
    // folder's name.
    ASSERT_TRUE(seeder_->seed(made.info, root_ / "seed"));
    hash_ = ts::short_hash_hex(made.info->info_hashes());
    std::size_t files = 0;
    // Pad files are filler for alignment and not media, so they do not count towards the files to
    // look up.
    for (auto f : made.info->files().file_range()) files += made.info->files().pad_file_at(f) ? 0 : 1;
    start();
    // The x.pe part hands the seeder's loopback address to the server, so the swarm forms without
    // a tracker or a peer search.
    const std::string magnet = "magnet:?xt=urn:btih:" + hash_ + "&x.pe=127.0.0.1:" + std::to_string(seeder_->port());
    auto added = rt_.run(http_torrents::add_torrent_status(server_->app->ops, magnet, std::string("probe media"),
                                                           std::nullopt, std::nullopt, std::nullopt, true));
    ASSERT_TRUE(added) << added.error().message;
    // File indexes as the engine counts them, once it has the metadata.
    auto ctx = server_->app->torrents;
    // A magnet link carries no file list, so lookups can fail until the metadata arrives from the
    // seeder. Each try starts again at index 1, the first file, and succeeds once all the files
    // resolve.
    ASSERT_TRUE(corvanta::testing::eventually([&] {
      for (std::uint32_t i = 1; i <= files; ++i) {
        auto path = rt_.run(http_torrents::find_torrent_file(ctx, hash_, i));
        if (!path) return false;
        indexes_[fs::path(*path).filename().string()] = i;
      }
      return true;
    }));
  }

  void start() {
    ServerConfig c = loopback_.config();
    c.ffmpeg_dir = root_ / "tools";
    auto started = rt_.run(server::run_server(std::move(c)));
    ASSERT_TRUE(started) << started.error();
    server_.emplace(std::move(*started));
    // If the server had chosen another ffprobe, the script would count nothing and the run counts
    // in the tests would mean nothing.
    ASSERT_EQ(server_->app->media.ffprobe, root_ / "tools" / "ffprobe");
  }

  void stop() {
    // The path is copied out first, because the server is moved away by the shutdown on the next
    // line.
    fs::path db_path = server_->app->db.path();
    rt_.run(server::shutdown_server(std::move(*server_)));
    server_.reset();
    // Waits until the database can be opened again, so that a start right after this does not find
    // it still in use.
    EXPECT_TRUE(corvanta::testing::eventually([&] { return open_db(db_path, server::blocking_executor()).ok(); }));
  }

  // A name that was not seeded throws from the map lookup, which fails the test.
  Result<MediaProbeResult, ApiError> probe(const std::string& name) {
    return rt_.run(probe_for_request(server_->app, hash_, indexes_.at(name)));
  }

  ts::LoopbackServerRoot loopback_{"probe"};
  // Initialized from loopback_, so it has to stay declared after it.
  const fs::path root_ = loopback_.path();
  fs::path media_;
  std::string hash_;
  std::map<std::string, std::uint32_t> indexes_;
  std::unique_ptr<ts::SeedSession> seeder_;
  corvanta::testing::Runtime rt_{3};
  // Declared after the runtime and so destroyed before it, if a test ends with the server still
  // up.
  std::optional<server::RunningServer> server_;
};

void expect_same_tracks(const MediaProbeResult& got, const MediaProbeResult& want, const std::string& what) {
  // Unequal sizes end the comparison here, before the loop could index past the end of the shorter
  // list.
  ASSERT_EQ(got.Tracks.size(), want.Tracks.size()) << what;
  for (std::size_t i = 0; i < got.Tracks.size(); ++i) {
    const auto& g = got.Tracks[i];
    const auto& w = want.Tracks[i];
    EXPECT_EQ(g.Type, w.Type) << what << " track " << i;
    EXPECT_EQ(g.Index, w.Index) << what << " track " << i;
    EXPECT_EQ(g.CapsName, w.CapsName) << what << " track " << i;
    EXPECT_EQ(g.Codec, w.Codec) << what << " track " << i;
    EXPECT_EQ(g.Language, w.Language) << what << " track " << i;
    EXPECT_EQ(g.Title, w.Title) << what << " track " << i;
    EXPECT_EQ(g.Channels, w.Channels) << what << " track " << i;
    EXPECT_EQ(g.Width, w.Width) << what << " track " << i;
    EXPECT_EQ(g.Height, w.Height) << what << " track " << i;
  }
}

TEST_F(ProbeThroughServer, TracksDurationAndStartOfEveryContainerThenCachedAcrossARestart) {
  const std::vector<std::string> names = {"a_clip.mp4", "b_tracks.mkv", "c_clip.ts", "d_clip.avi"};
  seed_and_start(names);
  ASSERT_FALSE(HasFatalFailure());

  // Two requests at the same moment share one ffprobe run (the quick probe
  // of an MP4 is complete).
  const std::size_t before = ffprobe_runs();
  // Both requests are started before either is awaited. Awaited one by one, the second would find
  // the cached result and show nothing about sharing a run.
  auto first = rt_.start(probe_for_request(server_->app, hash_, indexes_.at("a_clip.mp4")));
  auto second = rt_.start(probe_for_request(server_->app, hash_, indexes_.at("a_clip.mp4")));
  auto r1 = first.get();
  auto r2 = second.get();
  ASSERT_TRUE(r1) << r1.error().message;
  ASSERT_TRUE(r2) << r2.error().message;
  EXPECT_EQ(*r1, *r2);
  EXPECT_EQ(ffprobe_runs(), before + 1);

  std::map<std::string, MediaProbeResult> probed;
  for (const auto& name : names) {
    auto r = probe(name);
    ASSERT_TRUE(r) << name << ": " << r.error().message;
    const MediaProbeResult want = local_probe(media_ / name);
    expect_same_tracks(*r, want, name);
    // A transport stream is probed without seeking (so its tail is never
    // fetched early): without stream bit rates ffprobe knows no duration then.
    if (name != "c_clip.ts") ASSERT_TRUE(r->DurationNS) << name;
    // Nanoseconds to seconds: the 3-second sources must come out between 2.75 and 3.25.
    if (r->DurationNS) EXPECT_NEAR(static_cast<double>(*r->DurationNS) / 1e9, 3.0, 0.25) << name;
    // A start time must be present or absent on both sides alike; when present, the two may differ
    // by 1e8 ns, a tenth of a second.
    EXPECT_EQ(r->StartTimeNS.has_value(), want.StartTimeNS.has_value()) << name;
    if (r->StartTimeNS && want.StartTimeNS)
      EXPECT_NEAR(static_cast<double>(*r->StartTimeNS), static_cast<double>(*want.StartTimeNS), 1e8) << name;
    probed[name] = *r;
  }
  // What the files hold, spelled out.
  const auto& mkv = probed["b_tracks.mkv"].Tracks;
  ASSERT_EQ(mkv.size(), 4u);
  EXPECT_EQ(mkv[1].Language, "eng");
  // This track stands third in the list but is the second audio track, so its index is 1: the
  // count runs within a type.
  EXPECT_EQ(mkv[2].Index, 1u);
  EXPECT_EQ(mkv[2].Language, "fre");
  EXPECT_EQ(mkv[2].Title, "Commentary");
  EXPECT_EQ(mkv[2].Channels, 2);
  EXPECT_EQ(mkv[3].CapsName, "text/x-subrip");
  EXPECT_EQ(mkv[3].Language, "ger");
  EXPECT_TRUE(probed["c_clip.ts"].StartTimeNS.has_value());
  EXPECT_EQ(probed["d_clip.avi"].Tracks.at(0).Codec, "mpeg4");
  EXPECT_EQ(probed["d_clip.avi"].Tracks.at(1).CapsName, "audio/mpeg");
  EXPECT_EQ(probed["a_clip.mp4"].Tracks.at(0).CapsName, "video/x-h264");

  // Asked again: from memory, no ffprobe run.
  const std::size_t runs = ffprobe_runs();
  for (const auto& name : names) {
    auto again = rt_.run(probe_media(server_->app, hash_, indexes_.at(name)));
    ASSERT_TRUE(again) << name;
    EXPECT_EQ(*again, probed[name]) << name;
  }
  EXPECT_EQ(ffprobe_runs(), runs);

  // After a restart memory is empty; the table answers, and fills memory.
  stop();
  start();
  ASSERT_FALSE(HasFatalFailure());
  // The indexes found before the restart are used again; the key is built from the hash and the
  // index, so both must still name the same file.
  const std::string key = probe_cache_key(hash_, indexes_.at("b_tracks.mkv"));
  // Shows that memory is empty before asking, since otherwise the next answer could not be
  // credited to the table.
  EXPECT_FALSE(probe_cache_get(*server_->app, key));
  auto stored = rt_.run(probe_media(server_->app, hash_, indexes_.at("b_tracks.mkv")));
  ASSERT_TRUE(stored) << stored.error().message;
  EXPECT_EQ(*stored, probed["b_tracks.mkv"]);
  EXPECT_TRUE(probe_cache_get(*server_->app, key));
  EXPECT_EQ(ffprobe_runs(), runs);
}

TEST_F(ProbeThroughServer, Hdr10FromX265SeiAndNoneForSdr) {
  seed_and_start({"e_hdr.ts", "f_sdr.ts"});
  ASSERT_FALSE(HasFatalFailure());
  auto hdr = probe("e_hdr.ts");
  ASSERT_TRUE(hdr) << hdr.error().message;
  ASSERT_FALSE(hdr->Tracks.empty());
  const auto& v = hdr->Tracks[0];
  EXPECT_EQ(v.CapsName, "video/x-h265");
  EXPECT_EQ(v.BitDepth, 10);
  EXPECT_EQ(v.Transfer, "smpte2084");
  EXPECT_EQ(v.HasMasteringDisplayInfo, true);
  EXPECT_EQ(v.HasContentLightLevel, true);

  auto sdr = probe("f_sdr.ts");
  ASSERT_TRUE(sdr) << sdr.error().message;
  ASSERT_FALSE(sdr->Tracks.empty());
  EXPECT_EQ(sdr->Tracks[0].CapsName, "video/x-h265");
  EXPECT_FALSE(sdr->Tracks[0].HasMasteringDisplayInfo);
  EXPECT_FALSE(sdr->Tracks[0].HasContentLightLevel);
}

TEST_F(ProbeThroughServer, PlaylistUnderAVideoNameReachesNoOtherServer) {
  // It answers with success, so a probe that followed either link would get through and be
  // counted.
  ts::CannedHttpServer elsewhere({{"/seg0.ts", {"200 OK", "Content-Type: video/mp2t\r\n", std::string(1880, 'G')}},
                                  {"/next.m3u8", {"200 OK", "", "#EXTM3U\n"}}});
  write_file(media_ / "g_playlist.mkv", "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXTINF:2.0,\n" +
                                            elsewhere.url("/seg0.ts") + "\n#EXT-X-ENDLIST\n");
  // A second way for a text file to name another address: a concat script in place of a playlist.
  write_file(media_ / "h_concat.mkv", "ffconcat version 1.0\nfile '" + elsewhere.url("/seg0.ts") + "'\n");
  // The two text files are already in the folder and get seeded with the clip. Naming them here
  // would fail, as make_media has no recipe for them.
  seed_and_start({"a_clip.mp4"});
  ASSERT_FALSE(HasFatalFailure());
  for (const char* name : {"g_playlist.mkv", "h_concat.mkv"}) {
    auto r = probe(name);
    ASSERT_FALSE(r) << name;
    // The status and the message prefix together show that ffprobe ran and refused the file, and
    // that the request did not fail earlier, such as at the file lookup.
    EXPECT_EQ(r.error().status, 502) << name;
    EXPECT_EQ(r.error().message.rfind("ffprobe failed: ", 0), 0u) << name << ": " << r.error().message;
  }
  // Checked after both probes, so it covers the playlist and the concat script.
  EXPECT_EQ(elsewhere.requests(), 0);
  // A failure is not remembered: nothing in memory or in the table.
  EXPECT_FALSE(rt_.run(lookup_cached_probe(server_->app, hash_, indexes_.at("g_playlist.mkv"))));
  // The server's own files still probe.
  EXPECT_TRUE(probe("a_clip.mp4"));
}

}  // namespace
}  // namespace corvanta::decoder
