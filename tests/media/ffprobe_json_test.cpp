// ffprobe's JSON answer turned into a probe record, and the command line
// it is asked with.
#include <gtest/gtest.h>

#include <string>

#include "decoder/probe/ffprobe_command.hpp"
#include "decoder/probe/ffprobe_json.hpp"

namespace corvanta::decoder {
namespace {

TEST(FfprobeJson, TracksCountPerKindAndSkipCoverPictures) {
  auto r = parse_ffprobe_json(R"({
    "streams": [
      {"codec_type": "video", "codec_name": "mjpeg", "disposition": {"attached_pic": 1}, "width": 300, "height": 300},
      {"codec_type": "Video", "codec_name": "H264", "width": 1280, "height": 720, "pix_fmt": "yuv420p",
       "color_transfer": "bt709", "tags": {"TITLE": "Feature", "language": "und"}},
      {"codec_type": "audio", "codec_name": "aac", "channels": 6, "tags": {"language": "eng", "LANGUAGE": "x"}},
      {"codec_type": "subtitle", "codec_name": "subrip", "tags": {"language": 5}},
      {"codec_type": "data", "codec_name": "bin_data"},
      {"codec_type": "audio", "codec_name": "dts", "profile": "DTS-HD MA", "channels": "2"},
      {"codec_type": "audio", "codec_name": "", "channels": 0},
      {"codec_type": "subtitle"},
      "not an object"
    ],
    "format": {"duration": "12.5", "start_time": "1.4", "size": "1000"}
  })");
  ASSERT_TRUE(r);
  // Nine entries give six tracks: the cover picture, the data stream and the entry that is no
  // object are left out.
  ASSERT_EQ(r->Tracks.size(), 6u);
  // Stream type, codec name and tag keys are all read without regard to case, as "Video", "H264"
  // and "TITLE" show.
  const auto& v = r->Tracks[0];
  EXPECT_EQ(v.Index, 0u);  // the cover picture does not count
  EXPECT_EQ(v.CapsName, "video/x-h264");
  EXPECT_EQ(v.Codec, "h264");
  EXPECT_EQ(v.Width, 1280);
  EXPECT_EQ(v.Height, 720);
  // "yuv420p" names no depth, which means 8 bits.
  EXPECT_EQ(v.BitDepth, 8);
  EXPECT_EQ(v.Transfer, "bt709");
  EXPECT_EQ(v.Title, "Feature");
  // The parser passes "und" through unchanged; leaving it out is up to the code that uses the
  // record.
  EXPECT_EQ(v.Language, "und");
  EXPECT_FALSE(v.Channels);
  EXPECT_FALSE(v.IsDolbyVision);

  const auto& a0 = r->Tracks[1];
  EXPECT_EQ(a0.Index, 0u);
  EXPECT_EQ(a0.CapsName, "audio/mpeg");
  EXPECT_EQ(a0.Channels, 6);
  EXPECT_EQ(a0.Language, "eng");  // the first key present decides
  EXPECT_FALSE(a0.BitDepth);

  const auto& s0 = r->Tracks[2];
  EXPECT_EQ(s0.CapsName, "text/x-subrip");
  EXPECT_FALSE(s0.Language);  // not a text
  // The codec name stays unset for a subtitle although ffprobe gave one; it shows only in the
  // caps.
  EXPECT_FALSE(s0.Codec);

  const auto& a1 = r->Tracks[3];
  EXPECT_EQ(a1.Index, 1u);  // a subtitle between the two does not count
  // The profile decides here: plain "dts" becomes the HD caps because of "DTS-HD MA".
  EXPECT_EQ(a1.CapsName, "audio/x-dts-hd");
  EXPECT_FALSE(a1.Channels);  // a text is not an integer

  // An empty codec name gives the unknown caps for audio, while a subtitle without one is taken as
  // raw text.
  EXPECT_EQ(r->Tracks[4].CapsName, "audio/x-unknown");
  EXPECT_FALSE(r->Tracks[4].Codec);
  EXPECT_EQ(r->Tracks[5].CapsName, "text/x-raw");
  EXPECT_EQ(r->Tracks[5].Index, 1u);

  // ffprobe writes these times as decimal text in seconds: "12.5" becomes 12.5 billion
  // nanoseconds.
  EXPECT_EQ(r->DurationNS, 12'500'000'000);
  EXPECT_EQ(r->StartTimeNS, 1'400'000'000);
  EXPECT_EQ(r->FileSize, 1000);
}

TEST(FfprobeJson, CodecNamesMapToCaps) {
  struct Case {
    const char* type;
    const char* name;
    const char* caps;
  };
  // Aliases such as "avc1", "h265" and "dca" share the caps of their codec, and PCM becomes raw
  // audio. Names like "mpeg4" and "vorbis" simply follow "x-".
  const Case cases[] = {
      {"video", "avc1", "video/x-h264"},  {"video", "h265", "video/x-h265"}, {"video", "vp9", "video/x-vp9"},
      {"video", "av1", "video/x-av1"},    {"video", "", "video/x-unknown"},  {"video", "mpeg4", "video/x-mpeg4"},
      {"audio", "mp3", "audio/mpeg"},     {"audio", "ac3", "audio/x-ac3"},   {"audio", "eac3", "audio/x-eac3"},
      {"audio", "dca", "audio/x-dts"},    {"audio", "truehd", "audio/x-true-hd"},
      {"audio", "mlp", "audio/x-mlp"},    {"audio", "opus", "audio/x-opus"}, {"audio", "flac", "audio/x-flac"},
      {"audio", "pcm_s16le", "audio/x-raw"}, {"audio", "vorbis", "audio/x-vorbis"},
  };
  for (const auto& c : cases) {
    std::string text = std::string(R"({"streams":[{"codec_type":")") + c.type + R"(","codec_name":")" +
                       c.name + R"("}]})";
    auto r = parse_ffprobe_json(text);
    // The first half guards the second, so a failed parse is reported with its text and nothing
    // empty is dereferenced.
    ASSERT_TRUE(r && r->Tracks.size() == 1) << text;
    EXPECT_EQ(r->Tracks[0].CapsName, c.caps) << c.name;
  }
}

TEST(FfprobeJson, BitDepthAndHdrSideData) {
  // The fields are pasted after the codec name and so begin with a comma. A failed parse, a
  // missing track and a missing depth all come back as -1, which no expectation below accepts.
  auto depth = [](const std::string& fields) {
    auto r = parse_ffprobe_json(R"({"streams":[{"codec_type":"video","codec_name":"hevc")" + fields + "}]}");
    return r && !r->Tracks.empty() ? r->Tracks[0].BitDepth.value_or(-1) : -1;
  };
  // A usable bits_per_raw_sample wins over the pixel format. A 7 is not usable, so the depth then
  // comes from "p010le"; a fractional number is reduced to an integer, and 8 is the default for
  // video.
  EXPECT_EQ(depth(R"(,"bits_per_raw_sample":"8","pix_fmt":"yuv420p10le")"), 8);
  EXPECT_EQ(depth(R"(,"pix_fmt":"yuv420p10le")"), 10);
  EXPECT_EQ(depth(R"(,"bits_per_raw_sample":"7","pix_fmt":"p010le")"), 10);
  EXPECT_EQ(depth(R"(,"pix_fmt":"yuv420p12be")"), 12);
  EXPECT_EQ(depth(R"(,"bits_per_raw_sample":10.4)"), 10);
  EXPECT_EQ(depth(""), 8);

  // Both the "DOVI" and the "Dolby Vision" wording set the flag, and the display metadata of the
  // first track must not carry over to the second.
  auto r = parse_ffprobe_json(R"({"streams":[{"codec_type":"video","codec_name":"hevc","side_data_list":[
      {"side_data_type":"DOVI configuration record"},
      {"side_data_type":"Mastering display metadata"},
      {"side_data_type":"Content light level metadata"}]},
    {"codec_type":"video","codec_name":"hevc","side_data_list":[{"side_data_type":"Dolby Vision RPU"}]}]})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Tracks[0].IsDolbyVision, true);
  EXPECT_EQ(r->Tracks[0].HasMasteringDisplayInfo, true);
  EXPECT_EQ(r->Tracks[0].HasContentLightLevel, true);
  EXPECT_EQ(r->Tracks[1].IsDolbyVision, true);
  EXPECT_FALSE(r->Tracks[1].HasMasteringDisplayInfo);
}

TEST(FfprobeJson, DurationFromStreamsAndTheirTagsWithoutFormat) {
  // The tag key may carry a language suffix. The candidates are 5400.5, 100 and 1200 seconds and
  // the largest is the answer; the unreadable "x:1:2" is ignored.
  auto r = parse_ffprobe_json(R"({"streams":[
      {"codec_type":"video","codec_name":"h264","tags":{"DURATION-eng":"01:30:00.500000000"}},
      {"codec_type":"audio","codec_name":"aac","duration":"100.0"},
      {"codec_type":"attachment","tags":{"duration":"20:00"}},
      {"codec_type":"audio","codec_name":"aac","tags":{"DURATION":"x:1:2"}}]})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->DurationNS, 5'400'500'000'000);
  EXPECT_FALSE(r->StartTimeNS);
  EXPECT_FALSE(r->FileSize);

  // A data stream gives no track, but its duration still counts. Two fields mean minutes and
  // seconds, so " 2:30 " is 150 seconds once trimmed.
  auto minutes = parse_ffprobe_json(R"({"streams":[{"codec_type":"data","tags":{"DURATION":" 2:30 "}}]})");
  ASSERT_TRUE(minutes);
  EXPECT_TRUE(minutes->Tracks.empty());
  EXPECT_EQ(minutes->DurationNS, 150'000'000'000);

  // Zero and negative durations count as unknown, so the field stays unset.
  auto none = parse_ffprobe_json(R"({"streams":[{"codec_type":"audio","duration":"-1"}],"format":{"duration":"0"}})");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->DurationNS);
}

TEST(FfprobeJson, UnusableOutputGivesNothing) {
  // Valid JSON isn't enough: "streams" must be present and be an array. Cut-off text gives nothing
  // too, without an exception.
  for (const char* text : {"", "null", "[]", R"({"format":{}})", R"({"streams":{}})", "{\"streams\":["}) {
    EXPECT_FALSE(parse_ffprobe_json(text)) << text;
  }
  // An empty array is a valid answer about a file without streams, unlike the cases above.
  auto empty = parse_ffprobe_json(R"({"streams":[]})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Tracks.empty());
}

TEST(FfprobeCommand, ExactArgumentsOfBothBudgets) {
  const std::string url = "http://127.0.0.1:8090/stream/video?link=x&index=1&play";
  // The whole list is compared, so order counts too: ffprobe applies the input options only if
  // they come before "-i". The URL is a single argument, and its "&" needs no quoting.
  auto quick = build_ffprobe_command("/opt/ff/ffprobe", quick_probe_budget(url));
  EXPECT_EQ(quick.program, "/opt/ff/ffprobe");
  EXPECT_EQ(quick.args, (std::vector<std::string>{
                            "-v", "error", "-analyzeduration", "250000", "-probesize", "524288",
                            "-show_format", "-show_streams", "-of", "json", "-seekable", "0",
                            "-fpsprobesize", "0", "-protocol_whitelist", "http,tcp", "-format_whitelist",
                            "matroska,webm,mov,mp4,m4a,3gp,3g2,mj2,mpegts,avi", "-i", url}));
  // The full budget reads longer, 1.5 seconds of media against 0.25, and up to 4000000 bytes
  // against 524288. Its flag is false here, so no "-seekable 0" is added.
  auto full = build_ffprobe_command("/opt/ff/ffprobe", full_probe_budget(url, false));
  EXPECT_EQ(full.args, (std::vector<std::string>{
                           "-v", "error", "-analyzeduration", "1500000", "-probesize", "4000000",
                           "-show_format", "-show_streams", "-of", "json", "-protocol_whitelist", "http,tcp",
                           "-format_whitelist", "matroska,webm,mov,mp4,m4a,3gp,3g2,mj2,mpegts,avi", "-i", url}));
  // An MP4 may keep its index at the end: its quick probe seeks there.
  auto mp4 = build_ffprobe_command("/opt/ff/ffprobe", quick_probe_budget(url, false));
  // The flag means the same in both budgets: true adds "-seekable 0", which forbids seeking, and
  // false leaves it out. The quick budget behaves as true when the flag isn't given.
  EXPECT_EQ(std::find(mp4.args.begin(), mp4.args.end(), "-seekable"), mp4.args.end());
  EXPECT_NE(std::find(mp4.args.begin(), mp4.args.end(), "-fpsprobesize"), mp4.args.end());
  auto avi = build_ffprobe_command("/opt/ff/ffprobe", full_probe_budget(url, true));
  EXPECT_NE(std::find(avi.args.begin(), avi.args.end(), "-seekable"), avi.args.end());
  // "-fpsprobesize" belongs to the quick budget alone, whatever the flag says.
  EXPECT_EQ(std::find(avi.args.begin(), avi.args.end(), "-fpsprobesize"), avi.args.end());
}

TEST(FfprobeCommand, StreamUrlTakesOnlyTheCanonicalHash) {
  // A valid hash is lower-cased before it goes into the URL.
  EXPECT_EQ(loopback_stream_url(8090, "ABCDEF0123456789ABCDEF0123456789ABCDEF01", 2),
            "http://127.0.0.1:8090/stream/video?link=abcdef0123456789abcdef0123456789abcdef01&index=2&play");
  // The link is placed in a query, so anything beyond the 40 hex digits is refused. Otherwise the
  // "&index=9" here would add a second index to the request.
  EXPECT_FALSE(loopback_stream_url(8090, "abcdef0123456789abcdef0123456789abcdef01&index=9", 1));
  EXPECT_FALSE(loopback_stream_url(8090, "http://evil.example/x.torrent", 1));
  EXPECT_FALSE(loopback_stream_url(8090, "", 1));
}

}  // namespace
}  // namespace corvanta::decoder
