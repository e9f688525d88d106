// The byte parsers and the walk over hand-made and hostile bytes: sizes
// and counts from the file never reach past what was read, and each
// container layout asks for the ranges it should.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <string>
#include <vector>

#include "keyframes/ebml.hpp"
#include "keyframes/keyframe_walk.hpp"
#include "keyframes/mkv.hpp"
#include "keyframes/mp4.hpp"

namespace corvanta::media {
namespace {

using Buf = std::vector<std::uint8_t>;

// An EBML element: the ID bytes as stored, an 8-byte size, the payload.
Buf el(std::uint32_t id, const Buf& payload) {
  Buf out;
  for (int shift = 24; shift >= 0; shift -= 8)
    if ((id >> shift) != 0 || shift == 0) out.push_back(static_cast<std::uint8_t>(id >> shift));
  out.push_back(0x01);
  for (int shift = 48; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(payload.size() >> shift));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}
Buf uint_el(std::uint32_t id, std::uint64_t v) {
  Buf p;
  for (int shift = 56; shift >= 0; shift -= 8) p.push_back(static_cast<std::uint8_t>(v >> shift));
  return el(id, p);
}
Buf cat(std::initializer_list<Buf> parts) {
  Buf out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Buf double_el(std::uint32_t id, double v) { return uint_el(id, std::bit_cast<std::uint64_t>(v)); }

Buf cue(std::uint64_t time, std::initializer_list<std::uint64_t> tracks) {
  Buf positions;
  for (auto t : tracks) positions = cat({positions, el(mkv_id::kCueTrackPositions, uint_el(mkv_id::kCueTrack, t))});
  return el(mkv_id::kCuePoint, cat({uint_el(mkv_id::kCueTime, time), positions}));
}
Buf track(std::uint64_t number, std::uint64_t type) {
  return el(mkv_id::kTrackEntry, cat({uint_el(mkv_id::kTrackNumber, number), uint_el(mkv_id::kTrackType, type)}));
}
Buf ebml_head() { return el(mkv_id::kEbml, uint_el(0x4282, 0x7765626D)); }

TEST(EbmlHeaders, ReadsIdsSizesAndRefusesWhatDoesNotFit) {
  struct Case {
    Buf bytes;
    bool valid;
    std::uint32_t id;
    std::optional<std::uint64_t> size;
    std::size_t header;
  } cases[] = {
      {{0xA3, 0x85}, true, 0xA3, 5, 2},
      {{0x1A, 0x45, 0xDF, 0xA3, 0x42, 0x10}, true, 0x1A45DFA3, 0x210, 6},
      {{0x42, 0x86, 0x81, 0x01}, true, 0x4286, 1, 3},
      {{0x18, 0x53, 0x80, 0x67, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, true, 0x18538067,
       std::nullopt, 12},                         // 8-byte unknown size
      {{0xEC, 0xFF}, true, 0xEC, std::nullopt, 2},  // 1-byte unknown size
      {{0x0F, 0x81}, false, 0, 0, 0},               // ID longer than 4 bytes
      {{0xA3, 0x00, 0x00}, false, 0, 0, 0},         // size longer than 8 bytes
      {{0x1A, 0x45, 0xDF}, false, 0, 0, 0},         // ID cut off
      {{0xA3, 0x40}, false, 0, 0, 0},               // size cut off
      {{}, false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    auto h = read_ebml_vint(c.bytes, 0);
    ASSERT_EQ(h.has_value(), c.valid);
    if (!h) continue;
    EXPECT_EQ(h->id, c.id);
    EXPECT_EQ(h->size, c.size);
    EXPECT_EQ(h->header_length, c.header);
  }
  // Past the end of the buffer: nothing, for any position.
  Buf b{0xA3, 0x85, 1};
  EXPECT_FALSE(read_ebml_vint(b, 3));
  EXPECT_FALSE(read_ebml_vint(b, 1000));
  // An element whose payload lies past the buffer, or of unknown size, is not taken.
  EXPECT_FALSE(next_ebml_element(b, 0));
  EXPECT_FALSE(next_ebml_element(Buf{0xEC, 0xFF, 0, 0}, 0));
  // A size near 2^56 must not wrap the bounds check.
  Buf huge{0xA3, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0};
  EXPECT_FALSE(next_ebml_element(huge, 0));
  EXPECT_EQ(read_be_uint(Buf{}), 0u);
  EXPECT_EQ(read_be_uint(Buf{1, 2}), 0x102u);
  EXPECT_FALSE(read_be_uint(Buf(9, 0)));
}

TEST(MatroskaHead, InfoTracksSeekHeadAndCuesFromTheHead) {
  const Buf seek_head = el(mkv_id::kSeekHead,
                           cat({el(mkv_id::kSeek, cat({uint_el(mkv_id::kSeekId, mkv_id::kCues),
                                                       uint_el(mkv_id::kSeekPosition, 5000)})),
                                el(mkv_id::kSeek, cat({uint_el(mkv_id::kSeekId, mkv_id::kCues),
                                                       uint_el(mkv_id::kSeekPosition, 9000)})),
                                el(mkv_id::kSeek, cat({uint_el(mkv_id::kSeekId, mkv_id::kSeekHead),
                                                       uint_el(mkv_id::kSeekPosition, 7000)})),
                                el(mkv_id::kSeek, uint_el(mkv_id::kSeekId, mkv_id::kTracks))}));
  const Buf info = el(mkv_id::kInfo, cat({uint_el(mkv_id::kTimecodeScale, 1000000),
                                          double_el(mkv_id::kDuration, 5000.0)}));
  const Buf tracks = el(mkv_id::kTracks, cat({track(2, 2), track(1, 1), track(3, 1)}));
  const Buf cues = el(mkv_id::kCues, cat({cue(0, {1}), cue(1000, {2}), cue(2000, {1, 2}), cue(3000, {})}));
  const Buf segment_payload = cat({seek_head, info, tracks, cues, el(mkv_id::kCluster, Buf(10, 0))});
  const Buf file = cat({ebml_head(), el(mkv_id::kSegment, segment_payload)});

  auto head = read_mkv_cues(file);
  ASSERT_TRUE(head.segment_found);
  EXPECT_EQ(head.segment_data_offset, ebml_head().size() + 12);
  EXPECT_EQ(head.cues_position, 5000u);  // the first value wins
  EXPECT_FALSE(head.tracks_position);    // a Seek without position counts for nothing
  EXPECT_EQ(head.further_seek_heads, std::vector<std::uint64_t>{7000});
  EXPECT_EQ(head.timecode_scale, 1000000u);
  EXPECT_EQ(head.duration, 5000.0);
  EXPECT_EQ(head.video_track, 1u);
  ASSERT_TRUE(head.cues);
  ASSERT_EQ(head.cues->size(), 4u);
  EXPECT_EQ((*head.cues)[2].tracks, (std::vector<std::uint64_t>{1, 2}));

  // Cues on the audio track only are skipped once the video track is known;
  // a cue without tracks counts. TimecodeScale 1e6 and Duration 5000: 5 s.
  auto index = run_keyframe_walk(file.size(), [&](const RangeRequest& r) {
    return read_memory_range(file, r.first, r.last);
  });
  ASSERT_TRUE(index);
  EXPECT_EQ(index->keyframes, (std::vector<double>{0, 2, 3}));
  EXPECT_EQ(index->container_duration, 5.0);

  // A 4-byte Duration is a float; another size clears the one read before.
  EXPECT_EQ(parse_mkv_info(el(mkv_id::kDuration, {0x45, 0x9C, 0x40, 0x00})).duration, 5000.0);
  EXPECT_FALSE(parse_mkv_info(cat({double_el(mkv_id::kDuration, 1.0), el(mkv_id::kDuration, {1, 2})})).duration);
  // A SeekID longer than 32 bits is no ID.
  MkvHeadInfo none;
  parse_mkv_seek_head(el(mkv_id::kSeek, cat({el(mkv_id::kSeekId, {1, 0x1C, 0x53, 0xBB, 0x6B}),
                                             uint_el(mkv_id::kSeekPosition, 1)})),
                      none);
  EXPECT_FALSE(none.cues_position);
}

// A Matroska file of `size` bytes whose head names no Cues: Info only, then
// a Cluster, padding and, at `cues_at`, a Cues element.
Buf matroska_without_seek(std::size_t size, std::optional<std::size_t> cues_at) {
  Buf file = cat({ebml_head(), el(mkv_id::kSegment, cat({el(mkv_id::kInfo, double_el(mkv_id::kDuration, 9000.0)),
                                                         el(mkv_id::kCluster, Buf(20, 0))}))});
  file.resize(size, 0);
  if (cues_at) {
    const Buf cues = el(mkv_id::kCues, cat({cue(1000, {1}), cue(4000, {1})}));
    std::memcpy(file.data() + *cues_at, cues.data(), cues.size());
  }
  return file;
}

TEST(MatroskaWalk, TailWindowOnlyForFilesLargerThanTheHead) {
  struct Case {
    std::size_t size;
    std::optional<std::size_t> cues_at;
    std::size_t reads;
    std::vector<double> keyframes;
  } cases[] = {
      {131072, 130800, 1, {}},                 // exactly the head: no tail search
      {131073, 130800, 2, {1, 4}},             // one byte more: the last MiB
      {3u << 20, (3u << 20) - 500, 2, {1, 4}},
      {3u << 20, (1u << 20), 2, {}},           // Cues before the last MiB are not seen
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const Buf file = matroska_without_seek(c.size, c.cues_at);
    std::vector<RangeRequest> reads;
    auto index = run_keyframe_walk(file.size(), [&](const RangeRequest& r) {
      reads.push_back(r);
      return read_memory_range(file, r.first, r.last);
    });
    ASSERT_EQ(reads.size(), c.reads);
    if (c.reads == 2) {
      EXPECT_EQ(reads[1].first, c.size > (1u << 20) ? c.size - (1u << 20) : 0u);
      EXPECT_EQ(reads[1].last, c.size - 1);
      EXPECT_EQ(reads[1].limit, kMkvCuesReadLimit);
    }
    ASSERT_TRUE(index);  // the Duration is there in any case
    EXPECT_EQ(index->keyframes, c.keyframes);
    EXPECT_EQ(index->container_duration, 9.0);
  }
}

TEST(MatroskaWalk, ReadsInfoTracksFurtherSeekHeadsAndCuesWhereTheyArePointed) {
  // Segment data: SeekHead naming Info, Tracks and a second SeekHead that
  // names the Cues; the elements themselves lie beyond the head.
  const std::uint64_t info_at = 200000, tracks_at = 300000, seek2_at = 400000, cues_at = 500000;
  auto seek = [](std::uint32_t id, std::uint64_t pos) {
    return el(mkv_id::kSeek, cat({uint_el(mkv_id::kSeekId, id), uint_el(mkv_id::kSeekPosition, pos)}));
  };
  const Buf head_seek = el(mkv_id::kSeekHead, cat({seek(mkv_id::kInfo, info_at), seek(mkv_id::kTracks, tracks_at),
                                                   seek(mkv_id::kSeekHead, seek2_at)}));
  Buf file = cat({ebml_head(), el(mkv_id::kSegment, cat({head_seek, el(mkv_id::kCluster, Buf(8, 0))}))});
  const std::size_t base = ebml_head().size() + 12;
  file.resize(base + cues_at + 4096, 0);
  auto put = [&](std::uint64_t at, const Buf& b) { std::memcpy(file.data() + base + at, b.data(), b.size()); };
  put(info_at, el(mkv_id::kInfo, cat({uint_el(mkv_id::kTimecodeScale, 1000), double_el(mkv_id::kDuration, 7e6)})));
  put(tracks_at, el(mkv_id::kTracks, cat({track(1, 2), track(2, 1)})));
  put(seek2_at, el(mkv_id::kSeekHead, seek(mkv_id::kCues, cues_at)));
  put(cues_at, el(mkv_id::kCues, cat({cue(1000000, {1}), cue(2000000, {2}), cue(5000000, {2})})));

  std::vector<RangeRequest> reads;
  auto index = run_keyframe_walk(file.size(), [&](const RangeRequest& r) {
    reads.push_back(r);
    return read_memory_range(file, r.first, r.last);
  });
  ASSERT_EQ(reads.size(), 6u);
  EXPECT_EQ(reads[1].first, base + info_at);
  EXPECT_EQ(reads[1].last - reads[1].first, 16383u);
  EXPECT_EQ(reads[2].first, base + tracks_at);
  EXPECT_EQ(reads[2].last - reads[2].first, 65535u);
  EXPECT_EQ(reads[3].first, base + seek2_at);
  EXPECT_EQ(reads[4].first, base + cues_at);
  EXPECT_EQ(reads[4].last - reads[4].first, 15u);
  EXPECT_TRUE(reads[5].same_deadline);
  for (int i : {1, 2, 3}) EXPECT_EQ(reads[i].limit, kMkvSideReadLimit);
  ASSERT_TRUE(index);
  EXPECT_EQ(index->keyframes, (std::vector<double>{2, 5}));  // scale 1000 ns: ticks of 1 µs
  EXPECT_EQ(index->container_duration, 7.0);

  // Late or failed side reads are ignored; without them every cue counts
  // and the Duration is unknown.
  reads.clear();
  auto blind = run_keyframe_walk(file.size(), [&](const RangeRequest& r) -> std::optional<Buf> {
    reads.push_back(r);
    if (r.limit == kMkvSideReadLimit && r.first != base + seek2_at) return std::nullopt;
    return read_memory_range(file, r.first, r.last);
  });
  ASSERT_TRUE(blind);
  EXPECT_EQ(blind->keyframes, (std::vector<double>{1000, 2000, 5000}));  // the default scale, 1 ms
  EXPECT_FALSE(blind->container_duration);
}

TEST(MatroskaWalk, HostileSizesAndPositionsEndCleanly) {
  // Positions that overflow, a Cues header of unknown size, a segment of
  // unknown size, Cues sizes up to 2^56: every case ends, none reads more
  // than 16 MiB at once.
  auto seek = [](std::uint32_t id, std::uint64_t pos) {
    return el(mkv_id::kSeek, cat({uint_el(mkv_id::kSeekId, id), uint_el(mkv_id::kSeekPosition, pos)}));
  };
  Buf unknown_segment = cat({ebml_head(), Buf{0x18, 0x53, 0x80, 0x67, 0xFF},
                             el(mkv_id::kSeekHead, cat({seek(mkv_id::kCues, ~0ull - 3), seek(mkv_id::kInfo, ~0ull),
                                                        seek(mkv_id::kSeekHead, ~0ull - 10)}))});
  Buf cues_unknown = cat({ebml_head(), el(mkv_id::kSegment, el(mkv_id::kSeekHead, seek(mkv_id::kCues, 100)))});
  cues_unknown.resize(cues_unknown.size() + 200, 0);
  const std::size_t base = ebml_head().size() + 12;
  const Buf bad_cues{0x1C, 0x53, 0xBB, 0x6B, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  std::memcpy(cues_unknown.data() + base + 100, bad_cues.data(), bad_cues.size());
  Buf cues_huge = cues_unknown;
  cues_huge[base + 100 + 11] = 0xF0;  // a known size near 2^56
  for (const Buf* file : {&unknown_segment, &cues_unknown, &cues_huge}) {
    int reads = 0;
    auto index = run_keyframe_walk(file->size(), [&](const RangeRequest& r) {
      ++reads;
      EXPECT_LT(r.last - r.first, kKeyframeRangeMax);
      return read_memory_range(*file, r.first, r.last);
    });
    EXPECT_FALSE(index);
    EXPECT_LE(reads, 3);
  }
  // A window packed with false Cues starts ends within its budget.
  Buf window;
  while (window.size() < (1u << 20)) {
    const Buf fake{0xEC, 0x8A, 0x1C, 0x53, 0xBB, 0x6B, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xF0};
    window.insert(window.end(), fake.begin(), fake.end());
  }
  EXPECT_FALSE(scan_for_mkv_cues(window));
}

// Units of a Void holding a Cues header and a CuePoint header, each sized
// to the window's end, then five empty Voids: every CuePoint's body holds
// all later units, and none has a CueTime, so a walk of each body that the
// scan does not pay for makes its work the square of the window.
Buf nested_false_cues(std::size_t size) {
  Buf w;
  w.reserve(size);
  auto size4 = [&w](std::size_t v) {
    w.push_back(static_cast<std::uint8_t>(0x10 | (v >> 24)));
    for (int shift = 16; shift >= 0; shift -= 8) w.push_back(static_cast<std::uint8_t>(v >> shift));
  };
  while (w.size() + 25 <= size) {
    const std::size_t at = w.size();
    w.insert(w.end(), {0xEC, 0x8D, 0x1C, 0x53, 0xBB, 0x6B});
    size4(size - (at + 10));
    w.push_back(0xBB);
    size4(size - (at + 15));
    for (int i = 0; i < 5; ++i) w.insert(w.end(), {0xEC, 0x80});
  }
  w.resize(size, 0);
  return w;
}

double cpu_seconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

TEST(MatroskaCueScan, NestedFalseCuesCostAtMostOneVisitPerByte) {
  const Buf window = nested_false_cues(1u << 20);
  // Every element visited at any depth is counted.
  ScanBudget budget(mkv_cue_scan_visits(window.size()));
  EXPECT_FALSE(scan_for_mkv_cues(window, budget));
  EXPECT_FALSE(budget.spent());
  EXPECT_LE(budget.taken(), window.size());
  // The whole scan as the walk runs it: the unpaid walks took minutes here.
  const double before = cpu_seconds();
  EXPECT_FALSE(scan_for_mkv_cues(window));
  EXPECT_LT(cpu_seconds() - before, 5.0);
  // A real Cues is still found behind a few false starts.
  Buf with_cues = nested_false_cues(2000);
  const Buf cues = el(mkv_id::kCues, cat({cue(1000, {1}), cue(4000, {1})}));
  with_cues.insert(with_cues.end(), cues.begin(), cues.end());
  auto found = scan_for_mkv_cues(with_cues);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->size(), 2u);
}

TEST(MatroskaCueScan, AScanNobodyWaitsForStops) {
  const Buf window = nested_false_cues(1u << 20);
  const Buf cues = el(mkv_id::kCues, cat({cue(1000, {1}), cue(4000, {1})}));
  struct Case {
    const char* name;
    Buf bytes;
    int checks_passed;  // stop checks answered "go on" before the first "stop"
  } cases[] = {{"false starts, stopped a few thousand visits in", window, 1},
               {"a real Cues, stopped at once", cues, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int asked = 0;
    ScanBudget budget(mkv_cue_scan_visits(c.bytes.size()), [&] { return ++asked > c.checks_passed; });
    EXPECT_FALSE(scan_for_mkv_cues(c.bytes, budget));
    EXPECT_TRUE(budget.stopped());
    EXPECT_EQ(budget.taken(), c.checks_passed * ScanBudget::kStopCheckEvery);
  }
  // Raised before the parse: even a real Cues gives nothing.
  EXPECT_TRUE(read_mkv_cue_point(ebml_payload(cues, *next_ebml_element(cues, 0)), [] { return true; }).empty());

  // The walk over a file whose tail is the crafted window: once the stop
  // check says so, its scan asks no more and finds no cue.
  Buf file = matroska_without_seek(3u << 20, std::nullopt);
  std::memcpy(file.data() + file.size() - window.size(), window.data(), window.size());
  int asked = 0;
  KeyframeWalk walk(file.size(), [&asked] { return ++asked > 1; });
  while (auto r = walk.next_request()) walk.feed(read_memory_range(file, r->first, r->last));
  EXPECT_EQ(asked, 2);
  ASSERT_TRUE(walk.result());
  EXPECT_TRUE(walk.result()->keyframes.empty());
}

// An MP4 box: 32-bit size, type, payload.
Buf box(const char* type, const Buf& payload) {
  const std::uint32_t size = static_cast<std::uint32_t>(payload.size() + 8);
  Buf out{static_cast<std::uint8_t>(size >> 24), static_cast<std::uint8_t>(size >> 16),
          static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)};
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}
Buf be32s(std::initializer_list<std::uint32_t> values) {
  Buf out;
  for (auto v : values)
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
  return out;
}
Buf video_trak(const Buf& stts, std::optional<Buf> stss, const char* handler = "vide") {
  Buf hdlr = be32s({0, 0});
  hdlr.insert(hdlr.end(), handler, handler + 4);
  Buf stbl = box("stts", stts);
  if (stss) stbl = cat({stbl, box("stss", *stss)});
  return box("trak", box("mdia", cat({box("hdlr", cat({hdlr, be32s({0, 0, 0})})),
                                      box("mdhd", be32s({0, 0, 0, 1000, 0})),
                                      box("minf", box("stbl", stbl))})));
}
Buf mvhd(std::uint32_t timescale, std::uint32_t duration) {
  return box("mvhd", cat({be32s({0, 0, 0, timescale, duration}), Buf(80, 0)}));
}

TEST(Mp4Boxes, HeadersSizesAndSyncTables) {
  EXPECT_FALSE(read_mp4_box_header(be32s({0}), 0));
  EXPECT_FALSE(read_mp4_box_header(cat({be32s({0}), Buf{'m', 'o', 'o', 'v'}}), 0));   // size 0
  EXPECT_FALSE(read_mp4_box_header(cat({be32s({7}), Buf{'m', 'o', 'o', 'v'}}), 0));   // below its header
  EXPECT_FALSE(read_mp4_box_header(cat({be32s({1}), Buf{'m', 'd', 'a', 't'}, be32s({0, 15})}), 0));
  auto large = read_mp4_box_header(cat({be32s({1}), Buf{'m', 'd', 'a', 't'}, be32s({1, 0})}), 0);
  ASSERT_TRUE(large);
  EXPECT_EQ(large->size, 1ull << 32);
  EXPECT_EQ(large->header_length, 16u);
  EXPECT_FALSE(read_mp4_box_header(Buf(20, 0), 18));
  EXPECT_TRUE(is_mp4_top_level_box(box("ftyp", Buf(8, 0))));
  EXPECT_FALSE(is_mp4_top_level_box(box("abcd", Buf(8, 0))));
  EXPECT_EQ(list_mp4_boxes(cat({box("free", {}), box("skip", {1}), be32s({100}), Buf{'x', 'x', 'x', 'x'}})).size(), 2u);

  // Samples of 40 ticks at 1000/s, then of 20: syncs 1, 26 and 60 (given
  // out of order, repeated and with a 0), 200 past the table.
  const Buf stts = be32s({0, 2, 50, 40, 50, 20});
  const Buf stss = be32s({0, 6, 60, 1, 26, 0, 26, 200});
  const Buf moov = cat({mvhd(1000, 3000), video_trak(be32s({0, 0}), std::nullopt, "soun"), video_trak(stts, stss)});
  auto found = read_mp4_sync_samples(moov);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->keyframes, (std::vector<double>{0, 1.0, 2.18}));
  EXPECT_EQ(found->movie_duration, 3.0);

  // No sync table: every sample is a sync sample, the list stays empty.
  auto all_sync = read_mp4_sync_samples(cat({mvhd(1000, 3000), video_trak(stts, std::nullopt)}));
  ASSERT_TRUE(all_sync);
  EXPECT_TRUE(all_sync->keyframes.empty());
  // Counts larger than their tables, and no sync number left, fail.
  EXPECT_FALSE(read_mp4_sync_samples(cat({mvhd(1000, 3000), video_trak(be32s({0, 0x7FFFFFFF, 1, 1}), stss)})));
  EXPECT_FALSE(read_mp4_sync_samples(cat({mvhd(1000, 3000), video_trak(stts, be32s({0, 0xFFFFFFFF, 1}))})));
  EXPECT_FALSE(read_mp4_sync_samples(cat({mvhd(1000, 3000), video_trak(stts, be32s({0, 2, 0, 0}))})));
  EXPECT_FALSE(read_mp4_sync_samples(mvhd(1000, 3000)));  // no video track
}

TEST(Mp4Walk, WalksBoxHeadersPastTheHeadToMoov) {
  const Buf moov = box("moov", cat({mvhd(1000, 3000), video_trak(be32s({0, 1, 100, 30}), be32s({0, 2, 1, 51}))}));
  Buf file = cat({box("ftyp", Buf(12, 0)), box("mdat", Buf(200000, 0)), box("free", Buf(3, 0)), moov});
  std::vector<RangeRequest> reads;
  auto index = run_keyframe_walk(file.size(), [&](const RangeRequest& r) {
    reads.push_back(r);
    return read_memory_range(file, r.first, r.last);
  });
  ASSERT_TRUE(index);
  EXPECT_EQ(index->keyframes, (std::vector<double>{0, 1.5}));
  ASSERT_EQ(reads.size(), 4u);  // head, "free" header, "moov" header, "moov"
  EXPECT_EQ(reads[1].first, 20u + 200008u);
  EXPECT_EQ(reads[1].last - reads[1].first, 15u);
  EXPECT_EQ(reads[3].first, file.size() - moov.size() + 8);
  EXPECT_EQ(reads[3].last, file.size() - 1);

  // A box walk that never meets "moov", boxes whose sizes overflow, an empty
  // or oversized "moov", a file that is neither container: failures.
  Buf many;
  for (int i = 0; i < 70; ++i) many = cat({many, box("free", {})});
  Buf overflow = cat({box("ftyp", {}), be32s({1}), Buf{'m', 'd', 'a', 't'}, be32s({0xFFFFFFFF, 0xFFFFFFF0})});
  Buf empty_moov = cat({box("ftyp", {}), box("moov", {})});
  Buf big_moov = cat({box("ftyp", {}), be32s({1}), Buf{'m', 'o', 'o', 'v'}, be32s({0, (16u << 20) + 17})});
  Buf ts(188 * 4, 0);
  for (std::size_t i = 0; i < ts.size(); i += 188) ts[i] = 0x47;
  for (const Buf* f : {&many, &overflow, &empty_moov, &big_moov, &ts}) {
    int count = 0;
    auto none = run_keyframe_walk(f->size(), [&](const RangeRequest& r) {
      ++count;
      return read_memory_range(*f, r.first, r.last);
    });
    EXPECT_FALSE(none);
    if (f == &ts) {
      EXPECT_EQ(count, 1);  // fails at once after the head
    }
  }
}

TEST(KeyframeRanges, BoundsOfOneRead) {
  const Buf file(1000, 7);
  EXPECT_EQ(read_memory_range(file, 0, 131071)->size(), 1000u);
  EXPECT_TRUE(read_memory_range(file, 1000, 2000)->empty());
  EXPECT_TRUE(read_memory_range(file, 5000, 5000)->empty());
  EXPECT_EQ(read_memory_range(file, 990, 995)->size(), 6u);
  EXPECT_FALSE(read_memory_range(file, 10, 9));
  EXPECT_FALSE(keyframe_range_span(0, 16u << 20, std::nullopt));  // 16 MiB + 1
  EXPECT_EQ(keyframe_range_span(0, (16u << 20) - 1, std::nullopt)->length, 16u << 20);
  EXPECT_FALSE(keyframe_range_span(1ull << 63, (1ull << 63) + 1, std::nullopt));
  EXPECT_FALSE(keyframe_range_span(0, ~0ull, std::nullopt));
}

}  // namespace
}  // namespace corvanta::media
