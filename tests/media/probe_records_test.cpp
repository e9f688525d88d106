// Probe records in their stored JSON form, the probe cache key and bound,
// and the questions the HLS code asks of a probe.
#include <gtest/gtest.h>

#include <string>

#include "app_state/probe_cache.hpp"
#include "decoder/probe/probe_json.hpp"
#include "decoder/probe/probe_queries.hpp"

namespace corvanta::decoder {
namespace {

// Optional fields the caller doesn't set stay unset, and both the JSON writer and the equality
// checks below rely on that.
MediaProbeTrack track(std::string type, std::string caps, std::uint64_t index = 0) {
  MediaProbeTrack t;
  t.Index = index;
  t.Type = std::move(type);
  t.CapsName = std::move(caps);
  return t;
}

// Size and bit depth are filled in, so a completeness test has to spoil one field on purpose. The
// codec is optional because some queries must then answer from the caps name alone.
MediaProbeTrack video(std::string caps, std::optional<std::string> codec) {
  auto t = track("video", std::move(caps));
  t.Width = 1920;
  t.Height = 1080;
  t.BitDepth = 8;
  t.Codec = std::move(codec);
  return t;
}

// The caps name is the same for every codec, so a query that tells AAC from AC-3 here can only do
// so by Codec.
MediaProbeTrack audio(std::uint64_t index, std::string codec, std::optional<std::int64_t> channels) {
  auto t = track("audio", "audio/mpeg", index);
  t.Codec = std::move(codec);
  t.Channels = channels;
  return t;
}

TEST(ProbeJson, WritesKeysInFieldOrderAndLeavesAbsentOnesOut) {
  MediaProbeResult r;
  auto v = video("video/x-h265", "hevc");
  v.Title = "Main";
  v.Transfer = "smpte2084";
  v.IsDolbyVision = false;  // never written as false
  v.HasMasteringDisplayInfo = true;
  r.Tracks = {v, track("subtitle", "text/x-subrip")};
  r.DurationNS = 5'000'000'000;
  r.FileSize = 1234;
  // The text is compared byte for byte, so key order is part of the stored form: Codec comes last
  // in a track although the helper sets it before Title and Transfer.
  EXPECT_EQ(probe_to_json(r),
            R"({"Tracks":[{"Index":0,"Type":"video","CapsName":"video/x-h265","Title":"Main",)"
            R"("Width":1920,"Height":1080,"Transfer":"smpte2084","BitDepth":8,)"
            R"("HasMasteringDisplayInfo":true,"Codec":"hevc"},)"
            R"({"Index":0,"Type":"subtitle","CapsName":"text/x-subrip"}],)"
            R"("DurationNS":5000000000,"FileSize":1234})");
  auto back = probe_from_json(probe_to_json(r));
  ASSERT_TRUE(back);
  // A false flag is not written, so it reads back as unset. The expected record has to forget it
  // too, or the round trip would compare unequal.
  v.IsDolbyVision.reset();
  r.Tracks[0] = v;
  EXPECT_EQ(*back, r);
}

TEST(ProbeJson, ReadsLenientlyButRejectsBrokenRecords) {
  // Three liberties at once: an unknown key is skipped, keys come in another order than the
  // writer's, and null counts as absent both in a track and at the top level.
  auto minimal = probe_from_json(
      R"({"Extra":1,"Tracks":[{"CapsName":"audio/mpeg","Type":"audio","Index":2,"Title":null}],"DurationNS":null})");
  ASSERT_TRUE(minimal);
  ASSERT_EQ(minimal->Tracks.size(), 1u);
  EXPECT_EQ(minimal->Tracks[0], track("audio", "audio/mpeg", 2));
  EXPECT_FALSE(minimal->DurationNS);
  // Writing the record again normalises it: the unknown key and the nulls are gone and Index is
  // back in front.
  EXPECT_EQ(probe_to_json(*minimal), R"({"Tracks":[{"Index":2,"Type":"audio","CapsName":"audio/mpeg"}]})");

  // One bad field refuses the whole record, even an optional one such as Width, where null would
  // have passed. The FileSize here is 2^63, one more than a signed 64-bit integer holds.
  const char* refused[] = {
      R"({"DurationNS":1})",                                                      // no Tracks
      R"({"Tracks":{}})",                                                         // not a list
      R"({"Tracks":[{"Type":"video","CapsName":"x"}]})",                          // no Index
      R"({"Tracks":[{"Index":-1,"Type":"video","CapsName":"x"}]})",               // negative Index
      R"({"Tracks":[{"Index":1.5,"Type":"video","CapsName":"x"}]})",              // fractional Index
      R"({"Tracks":[{"Index":0,"Type":"video"}]})",                               // no CapsName
      R"({"Tracks":[{"Index":0,"Type":"video","CapsName":"x","Width":"640"}]})",  // text number
      R"({"Tracks":[{"Index":0,"Type":"video","CapsName":"x","IsDolbyVision":1}]})",
      R"({"Tracks":[],"FileSize":9223372036854775808})",  // past the signed 64-bit range
      R"({"Tracks":[],"Tracks":[]})",                     // a key twice
      R"({"Tracks":[{"Index":0,"Index":1,"Type":"video","CapsName":"x"}]})",
      "not json",
      "[]",
  };
  for (const char* text : refused) EXPECT_FALSE(probe_from_json(text)) << text;
}

TEST(ProbeCache, KeysIgnoreHashCaseAndTheMapStaysBounded) {
  EXPECT_EQ(probe_cache_key("ABCDEF0123456789ABCDEF0123456789ABCDEF01", 3),
            probe_cache_key("abcdef0123456789abcdef0123456789abcdef01", 3));
  EXPECT_EQ(probe_cache_key("ABCDEF0123456789ABCDEF0123456789ABCDEF01", 3),
            "abcdef0123456789abcdef0123456789abcdef01:3");

  ProbeCache cache;
  EXPECT_FALSE(cache.get("missing"));
  // Fills the cache exactly to its bound, so the next put of a new key has to evict while a put of
  // a held key must not.
  for (std::size_t i = 0; i < kProbeCacheMax; ++i) cache.put("k" + std::to_string(i), {});
  EXPECT_EQ(cache.size(), kProbeCacheMax);
  MediaProbeResult marked;
  marked.DurationNS = 7;
  cache.put("k0", marked);  // an existing key stays in place
  EXPECT_EQ(cache.size(), kProbeCacheMax);
  cache.put("new", marked);  // a new one evicts exactly one record
  EXPECT_EQ(cache.size(), kProbeCacheMax);
  // Which older record was evicted is left open; what counts is that the new one is not the
  // victim.
  ASSERT_TRUE(cache.get("new"));
  EXPECT_EQ(cache.get("new")->DurationNS, 7);
}

TEST(ProbeQueries, CompletenessOfAQuickProbe) {
  MediaProbeResult r;
  // The base record is complete, and each copy below spoils one thing, so a failure points at a
  // single rule.
  r.Tracks = {video("video/x-h264", "h264"), audio(0, "aac", 2)};
  r.DurationNS = 1;
  EXPECT_TRUE(is_probe_complete(r));

  auto no_codec = r;
  no_codec.Tracks[0].Codec.reset();
  EXPECT_FALSE(is_probe_complete(no_codec));
  auto no_channels = r;
  // The first audio track still has its channel count; one track without it is enough to make the
  // probe incomplete.
  no_channels.Tracks.push_back(audio(1, "ac3", std::nullopt));
  EXPECT_FALSE(is_probe_complete(no_channels));
  auto no_duration = r;
  no_duration.DurationNS.reset();
  EXPECT_FALSE(is_probe_complete(no_duration));
  auto no_size = r;
  // A height of zero is set but still counts as missing.
  no_size.Tracks[0].Height = 0;
  EXPECT_FALSE(is_probe_complete(no_size));
  MediaProbeResult audio_only;
  audio_only.Tracks = {audio(0, "aac", 2)};
  audio_only.DurationNS = 1;
  EXPECT_FALSE(is_probe_complete(audio_only));
}

TEST(ProbeQueries, CopyableAudioHevcAndUnsupportedCodecs) {
  MediaProbeResult r;
  // The number given to probe_audio_copyable does not count positions in Tracks: the video sits at
  // position 0, yet 1 finds the audio track of unknown channel count at position 2.
  r.Tracks = {video("video/x-h265", "hevc"), audio(0, "aac", 6), audio(1, "aac", std::nullopt),
              audio(2, "ac3", 2)};
  EXPECT_TRUE(probe_has_hevc_video(r));
  EXPECT_FALSE(probe_audio_copyable(r, 0));  // six channels
  EXPECT_TRUE(probe_audio_copyable(r, 1));   // channel count unknown
  EXPECT_FALSE(probe_audio_copyable(r, 2));  // not AAC
  // No such track exists, and the answer is a plain no.
  EXPECT_FALSE(probe_audio_copyable(r, 9));

  struct Case {
    std::string caps;
    std::optional<std::string> codec;
    std::optional<std::string> unsupported;
  };
  // An unsupported track is reported by its codec name when that is known, else by its caps name.
  // Caps that are unknown or empty report nothing, even beside the codec mpeg2video.
  const Case cases[] = {
      {"video/x-h264", "h264", std::nullopt},
      {"video/x-h265", "hevc", std::nullopt},
      {"video/x-vp9", std::nullopt, std::nullopt},
      {"video/x-av1", "av1", std::nullopt},
      {"video/x-mpeg4", "mpeg4", "mpeg4"},
      {"video/x-msmpeg4v3", std::nullopt, "video/x-msmpeg4v3"},
      {"video/x-unknown", std::nullopt, std::nullopt},
      {"", "mpeg2video", std::nullopt},
  };
  for (const auto& c : cases) {
    MediaProbeResult one;
    // The audio track comes first, so the query has to look past it to find the video.
    one.Tracks = {audio(0, "aac", 2), video(c.caps, c.codec)};
    EXPECT_EQ(unsupported_hls_video_codec(one), c.unsupported) << c.caps;
  }
  MediaProbeResult no_video;
  no_video.Tracks = {audio(0, "mp3", 2)};
  EXPECT_FALSE(unsupported_hls_video_codec(no_video));
  EXPECT_FALSE(probe_has_hevc_video(no_video));
}

TEST(ProbeQueries, ContainerKindsByPath) {
  struct Case {
    const char* path;
    bool fast;
    bool unseekable;
  };
  // The two answers are independent: MKV gets both, MP4 only fast, AVI only unseekable. Only the
  // last extension counts, in either case, and a bare "mkv" without a dot is no extension.
  const Case cases[] = {{"Show/E01.MKV", true, true},   {"a.webm", true, true},  {"a.mp4", true, false},
                        {"a.Mov", true, false},         {"a.avi", false, true},  {"a.ts", false, true},
                        {"a.m2ts", false, true},        {"a.mts", false, false}, {"mkv", false, false},
                        {"a.mkv.txt", false, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(is_fast_probe_container(c.path), c.fast) << c.path;
    EXPECT_EQ(is_unseekable_container(c.path), c.unseekable) << c.path;
  }
}

}  // namespace
}  // namespace corvanta::decoder
