/*
 * Pins the text and numbers HLS players get: playlists, codec strings, segment names, response
 * headers and error answers. Probe facts go through hls_variant_attributes into a
 * VariantAttributes, which write_master_playlist turns into the stream line; a SegmentPlan goes
 * through write_media_playlist, which names its files in the form parse_segment_name reads back.
 * The response tests then check how such text and media bytes are sent for GET and HEAD. The tests
 * share no state, only the track builders and drain. Master playlists are compared whole, so a
 * change in attribute order or rounding fails here.
 */
#include <gtest/gtest.h>

#include <utility>  // before Asio (g++ 12)

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "decoder/hls/hls_responses.hpp"
#include "decoder/hls/variant_attributes.hpp"
#include "decoder/probe/probe_media.hpp"
#include "hls/budget.hpp"
#include "hls/codecs.hpp"
#include "hls/playlist.hpp"
#include "hls/segment_name.hpp"

namespace corvanta {
namespace {

using decoder::MediaProbeResult;
using decoder::MediaProbeTrack;

// The codec wins over the caps: video_track("hevc") keeps the default H.264 caps and is still
// expected to give an hvc1 string. Pass nullopt to have the codec derived from the caps instead.
MediaProbeTrack video_track(std::optional<std::string> codec, std::string caps = "video/x-h264") {
  MediaProbeTrack t;
  t.Type = "video";
  t.CapsName = std::move(caps);
  t.Codec = std::move(codec);
  t.Width = 1920;
  t.Height = 1080;
  return t;
}
MediaProbeTrack audio_track() {
  MediaProbeTrack t;
  t.Type = "audio";
  t.CapsName = "audio/mpeg";
  t.Codec = "aac";
  t.Channels = 2;
  return t;
}

TEST(HlsPlaylist, MasterPlaylistOfAProbedFile) {
  MediaProbeResult probe;
  probe.Tracks = {video_track("h264"), audio_track()};
  probe.FileSize = 3500000000;
  // Nanoseconds for 7200 s. The LL keeps the product in 64 bits; as plain int it would overflow.
  probe.DurationNS = 7200LL * 1000000000;
  // The bandwidth is the file's average bit rate plus 15 percent: 3500000000 * 8 / 7200 =
  // 3888888.9, times 1.15 gives 4472222 with the fraction cut off.
  EXPECT_EQ(media::write_master_playlist(decoder::hls_variant_attributes(probe), "stream.m3u8?index=1&audio=0"),
            "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-INDEPENDENT-SEGMENTS\n"
            "#EXT-X-STREAM-INF:BANDWIDTH=4472222,RESOLUTION=1920x1080,VIDEO-RANGE=SDR,"
            "CODECS=\"avc1.640028,mp4a.40.2\"\n"
            "stream.m3u8?index=1&audio=0\n");
  EXPECT_EQ(media::write_master_playlist(media::default_variant_attributes(), "u"),
            "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-INDEPENDENT-SEGMENTS\n#EXT-X-STREAM-INF:BANDWIDTH=8000000\nu\n");
  // Values a player could not use are left out of the line rather than written: a resolution with
  // a zero side, an empty range, empty codecs. BANDWIDTH is required in a stream line, so a zero
  // is raised to 1 instead.
  media::VariantAttributes odd;
  odd.bandwidth = 0;
  odd.resolution = {{1920, 0}};
  odd.video_range = "";
  odd.codecs = "";
  EXPECT_EQ(media::write_master_playlist(odd, "u"),
            "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-INDEPENDENT-SEGMENTS\n#EXT-X-STREAM-INF:BANDWIDTH=1\nu\n");
}

TEST(HlsPlaylist, VariantAttributesFromProbeFacts) {
  struct Case {
    const char* name;
    std::vector<MediaProbeTrack> tracks;
    std::optional<std::string> range;
    std::optional<std::string> codecs;
    bool resolution;
  };
  // Takes the track by value, so each row changes its own copy.
  auto with = [](MediaProbeTrack t, auto change) {
    change(t);
    return t;
  };
  // Dolby Vision wins over the HLG transfer beside it and gives PQ; either HDR metadata flag alone
  // gives PQ too, and transfer names match in lower case only. A depth of 9 is not enough for a
  // ten-bit string: the AV1 row still ends in 08. Without a recognised video codec there is no
  // codecs string at all, even beside AAC audio. A missing or zero side drops the resolution but
  // leaves the codecs.
  const std::vector<Case> cases{
      {"no video", {audio_track()}, "SDR", std::nullopt, false},
      {"h265 caps, 10-bit", {with(video_track(std::nullopt, "video/x-h265"), [](auto& t) { t.BitDepth = 10; }), audio_track()},
       "SDR", "hvc1.2.4.L153.B0,mp4a.40.2", true},
      {"AVC1 in capitals", {video_track("AVC1")}, "SDR", "avc1.640028", true},
      {"mpeg4", {video_track("mpeg4")}, "SDR", std::nullopt, true},
      {"caps without prefix", {video_track(std::nullopt, "video/mpeg")}, "SDR", std::nullopt, true},
      {"PQ transfer", {with(video_track("hevc"), [](auto& t) { t.Transfer = "smpte2084"; })}, "PQ", "hvc1.1.6.L120.90", true},
      {"capital transfer is not matched", {with(video_track("hevc"), [](auto& t) { t.Transfer = "SMPTE2084"; })}, "SDR",
       "hvc1.1.6.L120.90", true},
      {"mastering flag", {with(video_track("hevc"), [](auto& t) { t.HasMasteringDisplayInfo = true; })}, "PQ",
       "hvc1.1.6.L120.90", true},
      {"light level flag", {with(video_track("hevc"), [](auto& t) { t.HasContentLightLevel = true; })}, "PQ",
       "hvc1.1.6.L120.90", true},
      {"dolby vision", {with(video_track("hevc"), [](auto& t) { t.IsDolbyVision = true; t.Transfer = "arib-std-b67"; })},
       "PQ", "hvc1.1.6.L120.90", true},
      {"HLG", {with(video_track("hevc"), [](auto& t) { t.Transfer = "arib-std-b67"; })}, "HLG", "hvc1.1.6.L120.90", true},
      {"no height", {with(video_track("vp9"), [](auto& t) { t.Height.reset(); })}, "SDR", "vp09.00.10.08", false},
      {"zero width", {with(video_track("av01"), [](auto& t) { t.Width = 0; t.BitDepth = 9; })}, "SDR", "av01.0.08M.08",
       false},
  };
  for (const auto& c : cases) {
    MediaProbeResult probe;
    probe.Tracks = c.tracks;
    const auto a = decoder::hls_variant_attributes(probe);
    EXPECT_EQ(a.video_range, c.range) << c.name;
    EXPECT_EQ(a.codecs, c.codecs) << c.name;
    EXPECT_EQ(a.resolution.has_value(), c.resolution) << c.name;
    // No row sets a file size or duration, so each falls back to the default of 8 Mbit/s.
    EXPECT_EQ(a.bandwidth, 8000000u) << c.name;
  }
}

// Each flag says whether the value after it is known. An unknown size or duration, a zero size,
// and a NaN or negative duration all give the default 8000000; a computed rate is held between
// 500000 and 120000000. The second row works out at about 127778 and is raised to the lower bound.
TEST(HlsPlaylist, BandwidthEstimate) {
  EXPECT_EQ(media::hls_bandwidth(true, 3500000000, true, 7200), 4472222u);
  EXPECT_EQ(media::hls_bandwidth(true, 100000000, true, 7200), 500000u);
  EXPECT_EQ(media::hls_bandwidth(false, 3500000000, true, 7200), 8000000u);
  EXPECT_EQ(media::hls_bandwidth(true, 0, true, 7200), 8000000u);
  EXPECT_EQ(media::hls_bandwidth(true, 100, true, NAN), 8000000u);
  EXPECT_EQ(media::hls_bandwidth(true, 100, true, -1), 8000000u);
  EXPECT_EQ(media::hls_bandwidth(true, 100, false, 10), 8000000u);
  // A duration of 1.15 s cancels the 15 percent margin, so the size in bits is the estimate
  // itself: 200000 is raised to 500000, and in the next row 300000000 is cut to 120000000.
  EXPECT_EQ(media::hls_bandwidth(true, 200000 / 8, true, 1.15), 500000u);           // 200 kbit/s
  EXPECT_EQ(media::hls_bandwidth(true, 300000000 / 8, true, 1.15), 120000000u);     // 300 Mbit/s
  // The division overflows a double to infinity, which counts as unknown and gives the default,
  // not the upper bound.
  EXPECT_EQ(media::hls_bandwidth(true, UINT64_MAX, true, 1e-300), 8000000u);        // not finite
  // Inside the bounds the estimate is kept as it is: 1000000 * 8 / 16 = 500000, times 1.15 is
  // 575000.
  EXPECT_EQ(media::hls_bandwidth(true, 1000000, true, 16), 575000u);
}

TEST(HlsPlaylist, MediaPlaylistListsEveryPlannedSegment) {
  media::SegmentPlan plan;
  plan.target_duration_sec = 5;
  // Each entry is index, start and duration in seconds. The third lasts 0 s and is listed as
  // 0.001000, so no segment is written with a zero length, and it keeps its place in the
  // numbering.
  plan.segments = {{0, 0, 1}, {1, 1, 4}, {2, 5, 0}, {3, 5, 4.004}};
  EXPECT_EQ(media::write_media_playlist(plan, "index=1&audio=0"),
            "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:5\n#EXT-X-MEDIA-SEQUENCE:0\n"
            "#EXT-X-PLAYLIST-TYPE:VOD\n#EXT-X-INDEPENDENT-SEGMENTS\n"
            "#EXT-X-MAP:URI=\"init.mp4?index=1&audio=0\"\n"
            "#EXTINF:1.000000,\nseg-00000.m4s?index=1&audio=0\n"
            "#EXTINF:4.000000,\nseg-00001.m4s?index=1&audio=0\n"
            "#EXTINF:0.001000,\nseg-00002.m4s?index=1&audio=0\n"
            "#EXTINF:4.004000,\nseg-00003.m4s?index=1&audio=0\n"
            "#EXT-X-ENDLIST\n");
  // A target duration of 0 is raised to 1. The 1e300 s segment prints hundreds of digits, and the
  // second check makes sure the name and the end tag after it still come out whole. An empty query
  // leaves a bare question mark on the name.
  media::SegmentPlan zero;
  zero.target_duration_sec = 0;
  zero.segments = {{123456, 0, 1e300}};
  const auto text = media::write_media_playlist(zero, "");
  EXPECT_NE(text.find("#EXT-X-TARGETDURATION:1\n"), std::string::npos);
  EXPECT_NE(text.find("\nseg-123456.m4s?\n#EXT-X-ENDLIST\n"), std::string::npos);
}

// The number may have any of the zero padding shown but must be digits only, with no sign or
// space, and must fit in int64: INT64_MAX parses and one more is refused rather than wrapped.
TEST(HlsPlaylist, SegmentNames) {
  for (const auto& [name, index] : std::vector<std::pair<std::string, std::optional<std::int64_t>>>{
           {"seg-7.m4s", 7},
           {"seg-00007.m4s", 7},
           {"seg-0000000007.m4s", 7},
           {"seg-9223372036854775807.m4s", INT64_MAX},
           {"seg-9223372036854775808.m4s", std::nullopt},
           {"seg-12a.m4s", std::nullopt},
           {"seg-.m4s", std::nullopt},
           {"seg--1.m4s", std::nullopt},
           {"seg-+1.m4s", std::nullopt},
           {"seg- 1.m4s", std::nullopt},
           {"seg-1.mp4", std::nullopt},
           {"init.mp4", std::nullopt},
       })
    EXPECT_EQ(media::parse_segment_name(name), index) << name;
  // Names are padded to five digits and longer numbers are not cut, so segment 123456 keeps all
  // six.
  EXPECT_EQ(media::segment_file_name(3), "seg-00003.m4s");
  EXPECT_EQ(media::segment_file_name(123456), "seg-123456.m4s");
}

// Aliases match in any of the cases listed and map to one lower-case name. A name that is not
// known comes back exactly as given, as MPEG2VIDEO does, so getting a name back does not mean the
// codec is supported.
TEST(HlsPlaylist, CodecNames) {
  for (const auto& [given, normal] : std::vector<std::pair<std::string, std::string>>{
           {"H264", "h264"}, {"avc", "h264"}, {"Avc1", "h264"}, {"hevc", "hevc"}, {"H265", "hevc"},
           {"hvc1", "hevc"}, {"HEV1", "hevc"}, {"vp9", "vp9"}, {"VP09", "vp9"}, {"av1", "av1"},
           {"AV01", "av1"}, {"mpeg4", "mpeg4"}, {"MPEG2VIDEO", "MPEG2VIDEO"}})
    EXPECT_EQ(media::normalize_video_codec(given), normal) << given;
  EXPECT_TRUE(media::is_supported_video_codec("HVC1"));
  EXPECT_TRUE(media::is_supported_video_codec("av01"));
  EXPECT_FALSE(media::is_supported_video_codec("mpeg4"));
  EXPECT_FALSE(media::is_supported_video_codec(""));
  // The first flag asks for the ten-bit form, the second adds AAC. Ten bits turn the H.264 profile
  // byte from 64 into 6e.
  EXPECT_EQ(media::hls_codecs_string("h264", true, false), "avc1.6e0028");
  EXPECT_EQ(media::hls_codecs_string("vp09", true, true), "vp09.02.10.10,mp4a.40.2");
  EXPECT_EQ(media::hls_codecs_string("av1", true, false), "av01.0.08M.10");
  EXPECT_EQ(media::hls_codecs_string("theora", false, true), std::nullopt);
}

// Returns the whole body whichever way it is held: the plain bytes, or the producer's chunks
// joined in order. An error ends the loop just as an empty chunk does, so a stream that breaks off
// shows up as a text that is too short.
std::string drain(mux::Response& r) {
  if (!r.body.producer) return r.body.bytes;
  std::string all;
  boost::asio::io_context io;
  boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
    mux::CancelSignal gone;
    for (;;) {
      auto chunk = co_await r.body.producer->next(gone);
      if (!chunk || chunk->empty()) break;
      all += *chunk;
    }
  }, boost::asio::detached);
  // Runs until the coroutine has finished, so the locals it captured by reference outlive it.
  io.run();
  return all;
}

TEST(HlsResponses, HeadersAndBodies) {
  auto get = decoder::playlist_response("GET", "#EXTM3U\n", decoder::kHlsPlaylistContentType,
                                        decoder::kHlsPlaylistCacheControl);
  // HEAD must carry the headers GET would, its Content-Length of 8 included, but no body.
  auto head = decoder::playlist_response("HEAD", "#EXTM3U\n", decoder::kHlsPlaylistContentType,
                                         decoder::kHlsPlaylistCacheControl);
  for (auto* r : {&get, &head}) {
    EXPECT_EQ(r->status, 200u);
    EXPECT_EQ(*r->headers.get("Content-Type"), "application/vnd.apple.mpegurl; charset=utf-8");
    EXPECT_EQ(*r->headers.get("Content-Length"), "8");
    EXPECT_EQ(*r->headers.get("Cache-Control"), "no-cache");
  }
  EXPECT_EQ(get.body.bytes, "#EXTM3U\n");
  EXPECT_EQ(head.body.bytes, "");

  // Segments larger than one chunk are streamed from the shared bytes.
  std::string big(700000, 'a');
  for (std::size_t i = 0; i < big.size(); i += 1000) big[i] = static_cast<char>('b' + i % 20);
  for (const auto& bytes : {std::string("tiny"), big}) {
    const auto shared = std::make_shared<const std::string>(bytes);
    auto seg = decoder::media_response("GET", shared, decoder::kHlsSegmentContentType);
    EXPECT_EQ(*seg.headers.get("Content-Type"), "video/iso.segment");
    EXPECT_EQ(*seg.headers.get("Cache-Control"), "public, max-age=300");
    EXPECT_EQ(*seg.headers.get("Content-Length"), std::to_string(bytes.size()));
    EXPECT_EQ(drain(seg), bytes);
    auto seg_head = decoder::media_response("HEAD", shared, decoder::kHlsInitContentType);
    EXPECT_EQ(*seg_head.headers.get("Content-Type"), "video/mp4");
    EXPECT_EQ(*seg_head.headers.get("Content-Length"), std::to_string(bytes.size()));
    EXPECT_EQ(drain(seg_head), "");
  }
  // The planner's message reaches the client unchanged, under status 422.
  const auto e = decoder::plan_error_response("media duration 172800.5 s is above the 48 h limit");
  EXPECT_EQ(e.status, 422);
  EXPECT_EQ(e.message, "media duration 172800.5 s is above the 48 h limit");
}

// A player asks a 503 again; each says when.
TEST(HlsErrorAnswer, EveryServiceUnavailableSaysWhenToTryAgain) {
  // An api_busy error brings its own delay. A plain 503 gets one from error_response: 5 seconds
  // for the busy message, 1 for the others listed here. Other statuses get no header, since asking
  // again would not help.
  const struct {
    const char* name;
    ApiError error;
    const char* retry_after;  // null: none
  } cases[] = {
      {"no budget unit", api_error(503, media::kHlsBusyMessage), "5"},
      {"no ffprobe run, with its own", api_busy(503, decoder::kProbeBusyMessage, decoder::kProbeRetryAfterSecs), "5"},
      {"a probe warming up, with its own",
       api_busy(503, decoder::kProbeWarmingMessage, decoder::kProbeWarmingRetryAfterSecs), "1"},
      {"a segment still buffering", api_error(503, "seg-00004.m4s: still buffering (timeout)"), "1"},
      {"a session stopped", api_error(503, "HLS session stopped"), "1"},
      {"a request superseded by a seek", api_error(503, "HLS request superseded by seek"), "1"},
      {"the listener not up yet", api_error(503, "Server listener port not ready"), "1"},
      {"a codec HLS does not carry", api_error(415, "Unsupported video codec for HLS: mpeg2video"), nullptr},
      {"no such file", api_not_found("no such file in the torrent"), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const mux::Response r = decoder::error_response(c.error);
    EXPECT_EQ(r.status, c.error.status);
    const std::string* retry = r.headers.get("retry-after");
    // Stops the test on a mismatch, so inside the if below c.retry_after cannot be null.
    ASSERT_EQ(retry != nullptr, c.retry_after != nullptr);
    if (retry) {
      EXPECT_EQ(*retry, c.retry_after);
    }
  }
}

}  // namespace
}  // namespace corvanta
