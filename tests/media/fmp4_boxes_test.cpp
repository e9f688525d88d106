/*
 * Checks how fragmented-MP4 bytes are read and written, on boxes put together by the builder
 * helpers. The first tests work on complete buffers: they walk sibling boxes, take track and
 * timescale from a moov and timing from a moof, and build or patch fragments. The later ones feed
 * a stream reader piece by piece, mostly through a loop that supplies a chunk whenever the reader
 * asks and signals the end when none is left. The two readers differ on bad sizes: the walker
 * stops quietly and keeps what it found, while the stream reader ends with a named error.
 */
#include <gtest/gtest.h>

#include "fmp4/box_stream.hpp"
#include "fmp4/boxes.hpp"
#include "fmp4/fragment.hpp"
#include "fmp4_builder.hpp"

namespace corvanta::media {
namespace {

using namespace test;

std::string type_of(const BoxEntry& e) { return std::string(e.type.data(), 4); }

TEST(Fmp4Boxes, WalkerStopsAtTheFirstMalformedBox) {
  // The first box is 11 bytes long, the second 8: a bare header is the smallest valid box.
  const std::string a = box("free", "abc"), b = box("skip", "");
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> types;
  };
  // A size field of 1 means that the real size follows the type in 64 bits, which makes the header
  // 16 bytes: 20 is that header and 4 bytes of content. In the last case the box starts at 11, and
  // adding its size of 2^64 - 1 would wrap round to 10, which looks like an end inside the buffer.
  const std::vector<Case> cases{
      {"two boxes", a + b, {"free", "skip"}},
      {"trailing partial header", a + std::string(3, '\0'), {"free"}},
      {"size below header", a + be32(7) + "free", {"free"}},
      {"size 0 stops", a + be32(0) + "mdat" + "rest", {"free"}},
      {"runs past the end", a + be32(100) + "mdat" + "short", {"free"}},
      {"64-bit size", be32(1) + "mdat" + be64(20) + "1234", {"mdat"}},
      {"64-bit size below 16", be32(1) + "mdat" + be64(15) + "1234567", {}},
      {"64-bit size overflowing", a + be32(1) + "mdat" + be64(~0ull) + "x", {"free"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& e : walk_boxes(c.bytes)) got.push_back(type_of(e));
    EXPECT_EQ(got, c.types) << c.name;
  }
  const auto large = walk_boxes(be32(1) + "mdat" + be64(20) + "1234");
  ASSERT_EQ(large.size(), 1u);
  EXPECT_EQ(large[0].content_start, 16u);
  EXPECT_EQ(large[0].end, 20u);
  // These 15 bytes are one short of a large header. The last check below passes although the box's
  // one content byte is absent: only the header has to be there.
  EXPECT_EQ(box_header_size(be32(1) + "mdat" + "1234567"), std::nullopt);
  EXPECT_EQ(box_header_size(be32(1) + "mdat" + be64(16)), 16u);
  EXPECT_EQ(box_header_size(be32(9) + "free"), 8u);
}

TEST(Fmp4Boxes, InitSegmentGivesTheFirstVideoTrack) {
  // The sound track comes first, so taking the first trak whatever its handler would give 2.
  EXPECT_EQ(parse_init_segment(moov({trak(2, 44100, "soun"), trak(7, 90000, "vide")}))->track_id, 7u);
  EXPECT_EQ(parse_init_segment(moov({trak(2, 44100, "soun"), trak(7, 90000, "vide")}))->timescale, 90000u);
  EXPECT_EQ(parse_init_segment(moov({trak(2, 44100, "soun")})), std::nullopt);
  // A video trak without tkhd and mdhd gets track 1 and timescale 16000.
  const std::string bare = box("moov", box("trak", box("mdia", box("hdlr", full(0, 0) + be32(0) + "vide" + be32(0)))));
  const auto info = parse_init_segment(bare);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->track_id, 1u);
  EXPECT_EQ(info->timescale, 16000u);
  // Version-1 fields sit 8 bytes later; other versions are unreadable.
  const std::string v1 = box("moov", box("trak", box("tkhd", full(1, 0) + be64(0) + be64(0) + be32(5) + be32(0)) +
                                                     box("mdia", box("mdhd", full(1, 0) + be64(0) + be64(0) + be32(600)) +
                                                                     box("hdlr", full(0, 0) + be32(0) + "vide" + be32(0)))));
  // Version 1 widens the two times before these fields from 4 to 8 bytes each, so the track id
  // starts 20 bytes into the tkhd content instead of 12.
  EXPECT_EQ(parse_init_segment(v1)->track_id, 5u);
  EXPECT_EQ(parse_init_segment(v1)->timescale, 600u);
  EXPECT_EQ(parse_init_segment("junk"), std::nullopt);
}

TEST(Fmp4Boxes, FragmentTimingOfTheWantedTrack) {
  // The wanted track comes second, so a mix-up shows: it has 3 x 40 = 120, the other 2 x 1024 =
  // 2048.
  const std::string m = moof(1, {traf(2, 5000, {1024, 1024}), traf(1, 48000, {40, 40, 40})});
  const auto video = parse_fragment_timing(m, 1);
  ASSERT_TRUE(video);
  EXPECT_EQ(video->base_decode_time, 48000u);
  EXPECT_EQ(video->duration, 120u);
  // No traf of the wanted track: the first one with a decode time.
  EXPECT_EQ(parse_fragment_timing(m, 9)->base_decode_time, 5000u);
  EXPECT_EQ(parse_fragment_timing(moof(1, {}), 1), std::nullopt);

  // Default sample duration from tfhd (after base offset and description index).
  const std::string tfhd = box("tfhd", full(0, 0x000008 | 0x000001 | 0x000002) + be32(1) + be64(0) + be32(1) + be32(512));
  const std::string tfdt = box("tfdt", full(0, 0) + be32(9000));
  // With no flags the trun holds just its sample count, so the duration can only be 10 samples x
  // 512 from the tfhd.
  const std::string trun = box("trun", full(0, 0) + be32(10));
  const auto defaults = parse_fragment_timing(box("moof", box("traf", tfhd + tfdt + trun)), 1);
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->base_decode_time, 9000u);
  EXPECT_EQ(defaults->duration, 5120u);

  // A trun claiming more entries than it holds counts only the whole ones.
  const std::string short_trun = box("trun", full(0, 0x000100) + be32(1000000) + be32(7) + be32(8) + "ab");
  // The trun claims a million samples but holds two durations and two stray bytes: 7 + 8 = 15. The
  // claimed count must never drive reads past the box.
  const auto capped = parse_fragment_timing(box("moof", box("traf", box("tfhd", full(0, 0) + be32(1)) + tfdt + short_trun)), 1);
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->duration, 15u);
  EXPECT_EQ(capped->first_composition_offset, 0);  // no offsets in its entries
}

TEST(Fmp4Boxes, FragmentTimingKeepsTheFirstSamplesCompositionOffset) {
  // Entries of duration, size, flags and composition offset, after a data
  // offset and first-sample flags; version 1 offsets are signed.
  const std::string tfhd = box("tfhd", full(0, 0) + be32(1));
  const std::string tfdt = box("tfdt", full(1, 0) + be64(1024));
  // The second sample's offset stays 0, so the test would notice if the last offset were kept
  // instead of the first.
  const auto entries = [](std::uint32_t first_offset) {
    return be32(512) + be32(100) + be32(0) + be32(first_offset) + be32(512) + be32(90) + be32(0) + be32(0);
  };
  const std::uint32_t flags = 0x000001 | 0x000004 | 0x000100 | 0x000200 | 0x000400 | 0x000800;
  struct Case {
    int version;
    std::uint32_t offset;
    std::int64_t expected;
  };
  // 0xFFFFFE00 is 2^32 - 512, which read as a signed number is -512.
  for (const Case& c : {Case{0, 1024, 1024}, Case{1, 0xFFFFFE00, -512}, Case{0, 0, 0}}) {
    const std::string trun = box("trun", full(c.version, flags) + be32(2) + be32(0) + be32(0) + entries(c.offset));
    const auto t = parse_fragment_timing(box("moof", box("traf", tfhd + tfdt + trun)), 1);
    ASSERT_TRUE(t);
    // Decode time and duration (2 x 512) are the same in each case: the composition offset is
    // reported beside them and not added in.
    EXPECT_EQ(t->base_decode_time, 1024u);
    EXPECT_EQ(t->duration, 1024u);
    EXPECT_EQ(t->first_composition_offset, c.expected) << "version " << c.version;
  }
}

TEST(Fmp4Boxes, FillerFragmentAndSequenceRewrite) {
  const std::string filler = build_empty_fragment(0x01020304);
  // The length is given because the text begins with a zero byte and would otherwise end there. It
  // is a moof of 24 bytes, 16 of them the mfhd, and an empty mdat of 8.
  const std::string expected("\0\0\0\x18moof\0\0\0\x10mfhd\0\0\0\0\x01\x02\x03\x04\0\0\0\x08mdat", 32);
  EXPECT_EQ(filler, expected);
  std::string m = moof(99, {traf(1, 0, {40})});
  rewrite_mfhd_sequence(m, 7);
  // Comparing with a freshly built fragment shows that the sequence number changed and nothing
  // else did.
  EXPECT_EQ(m, moof(7, {traf(1, 0, {40})}));
  std::string no_mfhd = box("moof", traf(1, 0, {40}));
  const std::string before = no_mfhd;
  // Without an mfhd there is nothing to rewrite, and the bytes must stay as they were.
  rewrite_mfhd_sequence(no_mfhd, 7);
  EXPECT_EQ(no_mfhd, before);
}

// Feeds `bytes` in chunks of `chunk` and returns the box types read, and the
// error that ended the stream (empty for a clean end).
std::pair<std::vector<std::string>, std::string> read_all(const std::string& bytes, std::size_t chunk) {
  BoxStreamReader r;
  std::vector<std::string> types;
  std::size_t pos = 0;
  for (;;) {
    auto next = r.next();
    if (std::holds_alternative<BoxStreamReader::NeedData>(next)) {
      // The end is signalled only after all bytes went in. The check also protects substr, which
      // throws when its start lies past the end, as pos may after a short last chunk.
      if (pos >= bytes.size()) {
        r.end_of_input();
      } else {
        r.feed(std::string_view(bytes).substr(pos, chunk));
        pos += chunk;
      }
    } else if (auto* b = std::get_if<StreamBox>(&next)) {
      // The bytes handed out include the header, so the type is found again after the 4-byte size.
      EXPECT_EQ(std::string(b->bytes.substr(4, 4)), std::string(b->type.data(), 4));
      types.emplace_back(b->type.data(), 4);
    } else if (auto* f = std::get_if<BoxStreamReader::Failed>(&next)) {
      return {types, std::string(f->message)};
    } else {
      return {types, ""};
    }
  }
}

TEST(Fmp4BoxStream, ReadsBoxesWhateverTheChunkingAndRefusesBadSizes) {
  const std::string good = ftyp() + moov({trak(1, 1000, "vide")}) + fragment_ms(0, 1000, 5000);
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> types;
    std::string error;
  };
  // Boxes read before an error still count. A stream may end cleanly inside the first 8 header
  // bytes, but not later: the large-size case has 11 bytes and is an error. With size 0 the mdat
  // takes everything up to the end, so the moof inside it is not reported.
  const std::vector<Case> cases{
      {"whole stream", good, {"ftyp", "moov", "moof", "mdat"}, ""},
      {"partial header at the end is a clean end", good + std::string(2, '\0'), {"ftyp", "moov", "moof", "mdat"}, ""},
      {"32-bit size of 7", good + be32(7) + "free", {"ftyp", "moov", "moof", "mdat"}, std::string(kInvalid32BitBoxSize)},
      {"64-bit size of 15", be32(1) + "mdat" + be64(15), {}, std::string(kInvalid64BitBoxSize)},
      {"32-bit size above the cap", be32(0x6000001) + "mdat", {}, std::string(kBoxTooLarge)},
      {"64-bit size above the cap", be32(1) + "mdat" + be64(0x6000001), {}, std::string(kBoxTooLarge)},
      {"stream ends inside a box", be32(100) + "mdat" + "abc", {}, std::string(kStreamEndedInBox)},
      {"stream ends inside a large size", be32(1) + "mdat" + "abc", {}, std::string(kStreamEndedInBox)},
      {"size 0 swallows the rest", box("free", "") + be32(0) + "mdat" + box("moof", "") + "tail", {"free", "mdat"}, ""},
  };
  for (const auto& c : cases) {
    // One byte at a time splits every field, 7 ends one byte short of a header, and 4096 brings
    // several boxes of the good stream at once.
    for (std::size_t chunk : {1u, 7u, 4096u}) {
      const auto [types, error] = read_all(c.bytes, chunk);
      EXPECT_EQ(types, c.types) << c.name << " chunk " << chunk;
      EXPECT_EQ(error, c.error) << c.name << " chunk " << chunk;
    }
  }
}

TEST(Fmp4BoxStream, TheCapIsInclusive) {
  // Only the headers are fed: the size check comes before any buffering.
  for (const auto& [size, fails] : std::vector<std::pair<std::uint64_t, bool>>{{0x6000000, false}, {0x6000001, true}}) {
    BoxStreamReader r32, r64;
    r32.feed(be32(static_cast<std::uint32_t>(size)) + "mdat");
    r64.feed(be32(1) + "mdat" + be64(size));
    EXPECT_EQ(std::holds_alternative<BoxStreamReader::Failed>(r32.next()), fails) << size;
    EXPECT_EQ(std::holds_alternative<BoxStreamReader::Failed>(r64.next()), fails) << size;
  }
  // A box to the end of the stream fails once its content reaches the cap.
  BoxStreamReader r;
  r.feed(be32(0) + "mdat");
  const std::string mib(1 << 20, 'x');
  bool failed = false;
  // The cap is 96 MiB, so 97 rounds of 1 MiB are sure to pass it. The error comes out of next(),
  // which is why each feed is followed by a call.
  for (int i = 0; i < 97 && !failed; ++i) {
    r.feed(mib);
    failed = std::holds_alternative<BoxStreamReader::Failed>(r.next());
  }
  EXPECT_TRUE(failed);
  // By then about 96 MiB have gone in, yet no more than one feed's worth may still be held.
  EXPECT_LE(r.buffered(), 1u << 20);
}

}  // namespace
}  // namespace corvanta::media
