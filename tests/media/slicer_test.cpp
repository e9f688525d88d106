#include <gtest/gtest.h>

#include <cmath>

#include "fmp4/boxes.hpp"
#include "fmp4/fragment.hpp"
#include "fmp4_builder.hpp"
#include "hls/slicer.hpp"
#include "slicer_host.hpp"

namespace corvanta::media {
namespace {

using namespace test;

std::shared_ptr<const SegmentPlan> plan_at(std::vector<double> starts, double total) {
  auto p = std::make_shared<SegmentPlan>();
  for (std::size_t i = 0; i < starts.size(); ++i) {
    const double end = i + 1 < starts.size() ? starts[i + 1] : total;
    p->segments.push_back({i, starts[i], end - starts[i]});
  }
  p->total_duration_sec = total;
  p->target_duration_sec = static_cast<std::uint64_t>(std::ceil(max_span_duration(p->segments, 1)));
  return p;
}

std::shared_ptr<const SegmentPlan> uniform_plan(std::size_t n, double span) {
  std::vector<double> starts;
  for (std::size_t i = 0; i < n; ++i) starts.push_back(static_cast<double>(i) * span);
  return plan_at(starts, static_cast<double>(n) * span);
}

// The decode times (ms) of the video fragments of a segment, and its mfhd
// sequence numbers.
struct SegmentView {
  std::vector<std::uint64_t> starts_ms;
  std::vector<std::uint32_t> sequences;
};
SegmentView view(const std::string& seg) {
  SegmentView v;
  for (const auto& e : walk_boxes(seg)) {
    if (e.type != fourcc("moof")) continue;
    const auto moof = std::string_view(seg).substr(e.content_start - 8, e.end - e.content_start + 8);
    if (auto t = parse_fragment_timing(moof, 1)) v.starts_ms.push_back(t->base_decode_time);
    for (const auto& c : walk_children(moof))
      if (c.type == fourcc("mfhd")) v.sequences.push_back(read_be32(moof, c.content_start + 4));
  }
  return v;
}

struct SliceRun {
  TestSlicerHost host;
  std::unique_ptr<Fmp4Slicer> slicer;
  Fmp4Slicer::End end;
  int waits = 0;

  SliceRun(std::shared_ptr<const SegmentPlan> plan, std::uint64_t start_index, std::uint64_t budget = UINT64_MAX)
      : host(budget) {
    host.req = static_cast<std::int64_t>(start_index);
    slicer = std::make_unique<Fmp4Slicer>(host, std::move(plan), host.store, start_index, 0);
  }
  // Feeds `bytes` in small chunks, then flushes like a worker whose ffmpeg
  // output ended (with a clean exit when asked).
  SliceRun& feed(const std::string& bytes, bool clean_exit = false, std::function<bool()> on_wait = {},
                 std::size_t chunk = 333) {
    end = drive_slicer(*slicer, chunks_of(bytes, chunk), [&] {
      ++waits;
      return on_wait ? on_wait() : false;
    });
    slicer->flush();
    if (clean_exit) slicer->fill_tail_after_clean_exit();
    return *this;
  }
  std::vector<std::int64_t> emitted() const {
    std::vector<std::int64_t> out;
    for (const auto& [i, b] : host.emitted) out.push_back(i);
    return out;
  }
  SegmentView seg(std::int64_t i) const { return view(*host.emitted.at(i)); }
  std::uint64_t emitted_bytes() const {
    std::uint64_t n = 0;
    for (const auto& [i, b] : host.emitted) n += b ? b->size() : 0;
    return n;
  }
};

std::string fragments(std::initializer_list<std::pair<std::uint64_t, std::uint32_t>> list) {
  std::string out;
  for (auto [start, dur] : list) out += fragment_ms(start, dur);
  return out;
}

TEST(SlicerIndex, FragmentAndStartTimesMapToPlannedSegments) {
  const auto p = plan_at({0, 1, 5, 9}, 12);
  EXPECT_EQ(segment_index_for_fragment(*p, 4.86), 2u);
  EXPECT_EQ(segment_index_for_fragment(*p, 4.84), 1u);
  EXPECT_EQ(segment_index_for_fragment(*p, -3), 0u);
  EXPECT_EQ(segment_index_for_fragment(*p, NAN), 0u);
  EXPECT_EQ(segment_index_for_fragment(*p, 1e9), 3u);
  EXPECT_EQ(segment_index_for_fragment(SegmentPlan{}, 5), 0u);
  EXPECT_EQ(segment_index_for_start(*p, 4.9995), 2u);
  EXPECT_EQ(segment_index_for_start(*p, 4.99), 1u);
  EXPECT_EQ(segment_index_for_start(*p, -1), 0u);

  std::vector<double> starts{0, 1};
  for (double s = 5; s <= 97; s += 4) starts.push_back(s);
  const auto q = plan_at(starts, 100);
  EXPECT_EQ(q->segments[segment_index_for_start(*q, 95)].start_sec, 93);
  EXPECT_EQ(q->segments[segment_index_for_start(*q, 97)].start_sec, 97);
  EXPECT_EQ(segment_index_for_start(*q, 5000), q->segments.size() - 1);
}

TEST(Slicer, CutsAStreamIntoThePlannedSegments) {
  SliceRun r(plan_at({0, 1, 5, 9}, 10), 0);
  r.feed(init_ms() + fragments({{0, 1000}, {1000, 1000}, {2000, 1000}, {3000, 1000}, {4000, 1000},
                                {5000, 1000}, {6000, 1000}, {7000, 1000}, {8000, 1000}, {9000, 1000}}));
  EXPECT_EQ(r.end.kind, Fmp4Slicer::EndKind::StreamEnded);
  EXPECT_EQ(*r.host.store.get_init(), init_ms());
  EXPECT_EQ(r.emitted(), (std::vector<std::int64_t>{0, 1, 2, 3}));
  EXPECT_EQ(r.seg(0).starts_ms, (std::vector<std::uint64_t>{0}));
  EXPECT_EQ(r.seg(1).starts_ms, (std::vector<std::uint64_t>{1000, 2000, 3000, 4000}));
  EXPECT_EQ(r.seg(3).starts_ms, (std::vector<std::uint64_t>{9000}));
  EXPECT_EQ(r.seg(1).sequences, (std::vector<std::uint32_t>{2, 3, 4, 5}));
  EXPECT_EQ(r.seg(3).sequences, (std::vector<std::uint32_t>{10}));
  for (const auto& [i, bytes] : r.host.emitted) EXPECT_EQ(bytes->substr(4, 4), "moof") << i;
  EXPECT_EQ(r.host.last_segment, 3);
}

// With B-frames a key frame is decoded before it is shown: a fragment counts
// from when its key frame is shown (decode time plus the first sample's
// composition offset), as the plan's key frame times do.
TEST(Slicer, AFragmentCountsFromItsKeyFramesPresentationTime) {
  const auto shown_80ms_late = [](std::uint64_t decode_ms, std::uint32_t dur_ms) {
    const std::string trun = full(0, 0x000001 | 0x000100 | 0x000800) + be32(1) + be32(0) + be32(dur_ms) + be32(80);
    const std::string traf = box("traf", box("tfhd", full(0, 0x020000) + be32(1)) +
                                             box("tfdt", full(1, 0) + be64(decode_ms)) + box("trun", trun));
    return box("moof", box("mfhd", full(0, 0) + be32(99)) + traf) + mdat(100);
  };
  // A worker at segment 1 (planned at 4 s): its first key frame is decoded
  // at 3.92 s and shown at 4 s, and its fragment ends where the key frame
  // shown at 8 s, the next planned start, begins.
  SliceRun r(plan_at({0, 4, 8}, 12), 1);
  auto& s = *r.slicer;
  s.feed(init_ms() + shown_80ms_late(3920, 4000));
  EXPECT_EQ(s.run(), Fmp4Slicer::Step::NeedData);
  EXPECT_TRUE(r.host.store.has_segment(1));  // closed without waiting for the next fragment
  EXPECT_EQ(r.seg(1).starts_ms, (std::vector<std::uint64_t>{3920}));
}

TEST(Slicer, ClosesASegmentWhenAFragmentReachesTheNextStart) {
  for (const auto& [dur, closes] : std::vector<std::pair<std::uint32_t, bool>>{{3970, true}, {3950, false}}) {
    SliceRun r(plan_at({0, 4}, 8), 0);
    auto& s = *r.slicer;
    s.feed(init_ms() + fragment_ms(0, dur));
    EXPECT_EQ(s.run(), Fmp4Slicer::Step::NeedData);
    EXPECT_EQ(r.host.store.has_segment(0), closes) << dur;
  }
  // The last segment closes once a fragment ends 2 s past its planned end.
  SliceRun r(plan_at({0, 4}, 8), 0);
  r.feed(init_ms() + fragments({{0, 4000}, {4000, 4000}, {8000, 2000}, {10000, 1000}}));
  EXPECT_EQ(r.end.kind, Fmp4Slicer::EndKind::Done);
  EXPECT_TRUE(r.slicer->done());
  EXPECT_EQ(r.seg(1).starts_ms, (std::vector<std::uint64_t>{4000, 8000}));
}

TEST(Slicer, PreRollBeforeASeekIsHeldBack) {
  const auto plan = uniform_plan(30, 4);
  {
    SliceRun r(plan, 12);
    r.feed(init_ms() + fragments({{46000, 1900}, {47900, 2000}, {49900, 2000}}));
    EXPECT_EQ(r.emitted(), (std::vector<std::int64_t>{12}));
    EXPECT_EQ(r.seg(12).starts_ms, (std::vector<std::uint64_t>{47900, 49900}));
  }
  {
    // The stream jumps past the start: the held fragment covers the gap.
    SliceRun r(plan, 12);
    r.feed(init_ms() + fragments({{45000, 1000}, {46000, 2500}, {48500, 2000}}));
    EXPECT_EQ(r.seg(12).starts_ms, (std::vector<std::uint64_t>{46000, 48500}));
  }
  {
    // Only pre-roll before the stream ends: the flush opens the start segment with it.
    SliceRun r(plan, 12);
    r.feed(init_ms() + fragments({{44000, 1000}, {46000, 1000}}));
    EXPECT_EQ(r.emitted(), (std::vector<std::int64_t>{12}));
    EXPECT_EQ(r.seg(12).starts_ms, (std::vector<std::uint64_t>{46000}));
  }
}

TEST(Slicer, SegmentsWithoutAFragmentGetFillers) {
  SliceRun r(plan_at({0, 1, 5, 9, 13}, 17), 0);
  r.feed(init_ms() + fragments({{0, 1000}, {9000, 1000}}));
  EXPECT_EQ(r.emitted(), (std::vector<std::int64_t>{0, 1, 2, 3}));
  for (std::int64_t i : {1, 2}) {
    EXPECT_EQ(r.host.emitted[i]->size(), kEmptyFragmentSize);
    EXPECT_EQ(r.seg(i).starts_ms, std::vector<std::uint64_t>{});
  }
  EXPECT_EQ(r.seg(0).sequences, (std::vector<std::uint32_t>{1}));
  // Numbers rise in playback order, fillers included.
  EXPECT_EQ(r.seg(1).sequences, (std::vector<std::uint32_t>{2}));
  EXPECT_EQ(r.seg(2).sequences, (std::vector<std::uint32_t>{3}));
  EXPECT_EQ(r.seg(3).sequences, (std::vector<std::uint32_t>{4}));

  // A seek whose first fragment lands past the start segment fills from there.
  SliceRun s(uniform_plan(10, 4), 3);
  s.feed(init_ms() + fragments({{20000, 4000}}));
  EXPECT_EQ(s.emitted(), (std::vector<std::int64_t>{3, 4, 5}));
  EXPECT_EQ(s.host.emitted[3]->size(), kEmptyFragmentSize);
}

TEST(Slicer, CleanExitFillsOnlyAShortTail) {
  struct Case {
    std::uint64_t start_index;
    int fragments;  // 4-second fragments from the start index
    std::vector<std::int64_t> emitted;
  };
  const std::vector<Case> cases{
      {0, 8, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},  // emitted up to 7: fillers 8, 9
      {0, 9, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},  // up to 8: filler 9
      {0, 6, {0, 1, 2, 3, 4, 5}},              // up to 5: nothing
      {8, 0, {8, 9}},                          // nothing emitted, started at n - 2
      {7, 0, {}},
  };
  for (const auto& c : cases) {
    SliceRun r(uniform_plan(10, 4), c.start_index);
    std::string bytes = init_ms();
    for (int i = 0; i < c.fragments; ++i) bytes += fragment_ms((c.start_index + i) * 4000, 4000);
    r.feed(bytes, true);
    EXPECT_EQ(r.emitted(), c.emitted) << c.start_index << " " << c.fragments;
  }
}

TEST(Slicer, ALaterWorkerKeepsTheStoredInitButReadsItsOwnTimescale) {
  TestSlicerHost host;
  auto plan = uniform_plan(10, 4);
  Fmp4Slicer first(host, plan, host.store, 0, 0);
  first.feed(init_ms());
  EXPECT_EQ(first.run(), Fmp4Slicer::Step::NeedData);
  const auto init = host.store.get_init();
  ASSERT_TRUE(init);
  // The second worker's video track counts in 90 kHz.
  Fmp4Slicer second(host, plan, host.store, 5, 0);
  host.req = 5;
  const std::string other_init = ftyp() + moov({trak(1, 90000, "vide")});
  second.feed(other_init + moof(1, {traf(1, 20 * 90000, {4 * 90000})}) + mdat(10));
  second.end_of_input();
  EXPECT_EQ(second.run(), Fmp4Slicer::Step::Ended);
  second.flush();
  EXPECT_EQ(host.store.get_init(), init);
  EXPECT_EQ(host.emitted.begin()->first, 5);
}

TEST(Slicer, WaitsForThePlayerAndStopsWhenSuperseded) {
  std::string bytes = init_ms();
  for (int i = 0; i < 10; ++i) bytes += fragment_ms(i * 4000, 4000);
  {
    SliceRun r(uniform_plan(10, 4), 0);
    r.host.win = 2;
    // The player asks for one more segment whenever the slicer waits.
    r.feed(bytes, true, [&] {
      EXPECT_EQ(r.host.last_segment, r.host.req + 1);
      ++r.host.req;
      return true;
    });
    EXPECT_EQ(r.waits, 8);
    EXPECT_EQ(r.emitted().size(), 10u);
  }
  {
    // The store is crowded: only the segment after the request.
    SliceRun r(uniform_plan(10, 4), 0);
    r.host.store.insert_segment(-1, std::make_shared<const std::string>(0x4000000, 'x'), 0, 8);
    r.feed(bytes, false, [&] { return false; });
    EXPECT_EQ(r.host.last_segment, 1);
  }
  {
    // A seek raised the generation while the slicer waited.
    SliceRun r(uniform_plan(10, 4), 0);
    r.host.win = 2;
    r.feed(bytes, false, [&] {
      r.host.gen = 1;
      return true;
    });
    EXPECT_EQ(r.end.kind, Fmp4Slicer::EndKind::Superseded);
    EXPECT_EQ(r.host.last_segment, 1);
  }
  {
    SliceRun r(uniform_plan(10, 4), 0);
    r.host.is_stopped = true;
    r.feed(bytes);
    EXPECT_EQ(r.end.kind, Fmp4Slicer::EndKind::Superseded);
    EXPECT_FALSE(r.host.store.has_init());
  }
}

// A spent budget: the slicer cuts only the segment asked for, and waits for
// the next request before it reads the fragment that opens the next one.
TEST(Slicer, ASpentBudgetCutsOnlyWhatIsAskedFor) {
  std::string bytes = init_ms();
  for (int i = 0; i < 10; ++i) bytes += fragment_ms(i * 4000, 4000, 4000);
  SliceRun r(uniform_plan(10, 4), 0, 1);
  std::vector<std::int64_t> asked_at_wait;
  r.feed(bytes, true, [&] {
    asked_at_wait.push_back(r.host.last_segment - r.host.req);
    // The segment asked for is sent and let go, as an answer does: what the
    // slicer holds then is the next moof and the rest of the chunk read, not
    // the next fragment's 4000-byte mdat.
    for (auto& [i, b] : r.host.emitted) b.reset();
    r.host.store.trim_store(r.host.req, 8, 20);
    EXPECT_LT(r.host.budget->held(), 333u + 200u) << "at segment " << r.host.req;
    ++r.host.req;
    return true;
  });
  EXPECT_EQ(r.emitted().size(), 10u);
  EXPECT_EQ(asked_at_wait, std::vector<std::int64_t>(9, 0));
  EXPECT_EQ(r.host.budget->held(), r.emitted_bytes());
}

// A finished segment counts once on its way from the slicer to its store:
// counted twice, a budget with room for two would look spent at the second
// and the store would give back the first.
TEST(Slicer, ASegmentCountsOnceAsItMovesToItsStore) {
  std::string bytes = init_ms();
  for (int i = 0; i < 4; ++i) bytes += fragment_ms(i * 4000, 4000, 1'000'000);
  SliceRun r(uniform_plan(4, 4), 0, 3'000'000);
  std::vector<std::vector<std::int64_t>> kept_at_wait;
  r.feed(bytes, true, [&] {
    std::vector<std::int64_t> kept;
    for (std::int64_t i = 0; i < 4; ++i)
      if (r.host.store.has_segment(i)) kept.push_back(i);
    kept_at_wait.push_back(kept);
    return false;
  });
  EXPECT_EQ(kept_at_wait, (std::vector<std::vector<std::int64_t>>{{0, 1}}));
}

TEST(Slicer, MalformedInputEndsTheLoopAndFlushesTheOpenSegment) {
  SliceRun r(uniform_plan(10, 4), 0);
  r.feed(init_ms() + fragments({{0, 4000}, {4000, 1000}}) + be32(3) + "free");
  EXPECT_EQ(r.end.kind, Fmp4Slicer::EndKind::Failed);
  EXPECT_EQ(r.end.error, kInvalid32BitBoxSize);
  EXPECT_EQ(r.emitted(), (std::vector<std::int64_t>{0, 1}));
  EXPECT_EQ(r.seg(1).starts_ms, (std::vector<std::uint64_t>{4000}));

  // A failed read of ffmpeg's output ends the loop the same way.
  SliceRun s(uniform_plan(10, 4), 0);
  s.slicer->feed(init_ms() + fragment_ms(0, 1000));
  EXPECT_EQ(s.slicer->run(), Fmp4Slicer::Step::NeedData);
  s.slicer->input_failed("read failed");
  EXPECT_EQ(s.slicer->run(), Fmp4Slicer::Step::Ended);
  EXPECT_EQ(s.slicer->end().kind, Fmp4Slicer::EndKind::Failed);
  s.slicer->flush();
  EXPECT_EQ(s.emitted(), (std::vector<std::int64_t>{0}));
}

TEST(Slicer, FragmentsWithoutTimingJoinThePreviousTime) {
  SliceRun r(plan_at({0, 4}, 8), 0);
  const std::string untimed = box("moof", box("mfhd", full(0, 0) + be32(1))) + mdat(5);
  r.feed(init_ms() + fragment_ms(0, 1000) + untimed + untimed + fragment_ms(4000, 1000));
  EXPECT_EQ(r.emitted(), (std::vector<std::int64_t>{0, 1}));
  EXPECT_EQ(r.seg(0).sequences, (std::vector<std::uint32_t>{1, 2, 3}));
  // An mdat without a moof before it is dropped.
  SliceRun s(plan_at({0, 4}, 8), 0);
  s.feed(init_ms() + mdat(7) + fragment_ms(0, 1000));
  EXPECT_EQ(s.seg(0).sequences, (std::vector<std::uint32_t>{1}));
}

TEST(Slicer, AnOversizedSegmentEndsTheLoop) {
  SliceRun r(plan_at({0, 400}, 800), 0);
  const std::string big = moof(1, {traf(1, 0, {1000})}) + box("mdat", std::string(48u << 20, 'm'));
  std::string bytes = init_ms();
  bytes.reserve(bytes.size() + 3 * big.size());
  for (int i = 0; i < 3; ++i) bytes += big;
  r.feed(bytes, false, {}, kSlicerReadBuffer);
  EXPECT_EQ(r.end.kind, Fmp4Slicer::EndKind::Failed);
  ASSERT_EQ(r.emitted(), (std::vector<std::int64_t>{0}));
  EXPECT_EQ(r.host.emitted[0]->size(), 2 * big.size());
}

}  // namespace
}  // namespace corvanta::media
