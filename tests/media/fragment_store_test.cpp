#include <gtest/gtest.h>

#include "hls/fragment_store.hpp"

namespace corvanta::media {
namespace {

SharedBytes bytes_of(std::size_t n) { return std::make_shared<const std::string>(n, 's'); }

std::vector<std::int64_t> indices(const FragmentStore& s, std::int64_t lo, std::int64_t hi) {
  std::vector<std::int64_t> out;
  for (auto i = lo; i <= hi; ++i)
    if (s.has_segment(i)) out.push_back(i);
  return out;
}

TEST(FragmentStore, InsertKeepsTheWindowAroundTheRequest) {
  FragmentStore s;
  for (std::int64_t i = 10; i <= 60; ++i) s.insert_segment(i, bytes_of(10), 40, 100);
  EXPECT_EQ(s.total_bytes(), 510u);
  // keep_behind 8, request 30: below 22 and above 50 go; 60 is the new one.
  s.insert_segment(60, bytes_of(20), 30, 8);
  std::vector<std::int64_t> want;
  for (std::int64_t i = 22; i <= 50; ++i) want.push_back(i);
  want.push_back(60);
  EXPECT_EQ(indices(s, 0, 100), want);
  EXPECT_EQ(s.total_bytes(), 29u * 10 + 20);

  s.trim_store(30, 8, 20);
  EXPECT_EQ(indices(s, 51, 100), std::vector<std::int64_t>{});
  s.trim_store(30, 0, 0, 31);
  EXPECT_EQ(indices(s, 0, 100), (std::vector<std::int64_t>{30, 31}));
  // Saturating bounds: nothing overflows at the ends of the range.
  s.trim_store(30, UINT64_MAX, UINT64_MAX);
  s.trim_store(INT64_MAX, UINT64_MAX, 0);
  EXPECT_EQ(s.segment_count(), 2u);
}

TEST(FragmentStore, ReplacingAndEmptySegments) {
  FragmentStore s;
  s.insert_segment(3, bytes_of(100), 3, 8);
  s.insert_segment(3, bytes_of(40), 3, 8);
  EXPECT_EQ(s.total_bytes(), 40u);
  EXPECT_EQ(s.get_segment(3)->size(), 40u);
  s.insert_segment(4, bytes_of(0), 3, 8);
  s.insert_segment(5, nullptr, 3, 8);
  EXPECT_FALSE(s.has_segment(4));
  EXPECT_FALSE(s.has_segment(5));
  EXPECT_EQ(s.get_segment(9), nullptr);
}

TEST(FragmentStore, StaysWithin96MiBFromBothEnds) {
  FragmentStore s;
  const std::size_t mib = 1 << 20;
  // 20 MiB each around request 5: lowest below the request go first, then
  // the highest above it; the new one and the requested one stay.
  for (std::int64_t i : {1, 2, 5, 8, 9}) s.insert_segment(i, bytes_of(20 * mib), 5, 100);
  EXPECT_EQ(s.total_bytes(), 80u * mib);
  EXPECT_EQ(indices(s, 0, 20), (std::vector<std::int64_t>{2, 5, 8, 9}));
  s.insert_segment(3, bytes_of(40 * mib), 5, 100);
  EXPECT_EQ(indices(s, 0, 20), (std::vector<std::int64_t>{3, 5, 8}));
  // The new segment is the highest: nothing more can go.
  s.insert_segment(12, bytes_of(60 * mib), 5, 100);
  EXPECT_EQ(indices(s, 0, 20), (std::vector<std::int64_t>{5, 8, 12}));
  EXPECT_EQ(s.total_bytes(), 100u * mib);
  // Below three segments nothing is trimmed for size, however large.
  s.insert_segment(5, bytes_of(90 * mib), 5, 100);
  EXPECT_EQ(indices(s, 0, 20), (std::vector<std::int64_t>{5, 8}));
  EXPECT_EQ(s.total_bytes(), 110u * mib);
}

// Stores of one budget share its cap: a store joining shrinks the others at
// once (behind the request first), and the budget counts every byte held.
TEST(FragmentStore, StoresShareTheBudget) {
  auto budget = std::make_shared<StoreBudget>(100);
  FragmentStore a(budget);
  EXPECT_EQ(a.cap(), 100u);
  for (std::int64_t i = 0; i < 10; ++i) a.insert_segment(i, a.make_bytes(std::string(20, 's')), 5, 100);
  EXPECT_EQ(indices(a, 0, 20), (std::vector<std::int64_t>{5, 6, 7, 8, 9}));
  EXPECT_EQ(budget->held(), 100u);
  {
    FragmentStore b(budget);
    EXPECT_EQ(a.cap(), 50u);
    EXPECT_EQ(indices(a, 0, 20), (std::vector<std::int64_t>{5, 6}));
    b.insert_segment(0, b.make_bytes(std::string(30, 's')), 0, 8);
    EXPECT_EQ(budget->held(), 70u);
    // The crowded mark follows the share.
    EXPECT_EQ(b.crowded_bytes(), 32u);
  }
  EXPECT_EQ(budget->held(), 40u);
  EXPECT_EQ(a.cap(), 100u);
  a.clear_store();
  EXPECT_EQ(budget->held(), 0u);
  // Never more than a store's own cap, however large the budget.
  FragmentStore alone(std::make_shared<StoreBudget>(UINT64_MAX));
  EXPECT_EQ(alone.cap(), kStoreMaxBytes);
  EXPECT_EQ(alone.crowded_bytes(), 0x4000000u);
}

TEST(FragmentStore, InitIsSetOnceAndClearEmptiesEverything) {
  FragmentStore s;
  EXPECT_FALSE(s.has_init());
  EXPECT_TRUE(s.set_init_if_absent(std::make_shared<const std::string>("first")));
  EXPECT_FALSE(s.set_init_if_absent(std::make_shared<const std::string>("second")));
  EXPECT_EQ(*s.get_init(), "first");
  s.insert_segment(0, bytes_of(5), 0, 8);
  s.clear_store();
  EXPECT_FALSE(s.has_init());
  EXPECT_EQ(s.segment_count(), 0u);
  EXPECT_EQ(s.total_bytes(), 0u);
}

// Bytes an answer still sends count after their store let them go.
TEST(StoreBudget, CountsBytesUntilTheirLastHolderDropsThem) {
  auto budget = std::make_shared<StoreBudget>(1000);
  FragmentStore store(budget, "a");
  store.insert_segment(0, store.make_bytes(std::string(100, 's')), 0, 8);
  SharedBytes sending = store.get_segment(0);
  EXPECT_EQ(budget->held(), 100u);
  store.clear_store();
  EXPECT_EQ(budget->held(), 100u);
  sending.reset();
  EXPECT_EQ(budget->held(), 0u);
  {
    SegmentCutter cutter(budget, "a", false);
    cutter.set_working(300);
    EXPECT_EQ(budget->held(), 300u);
    cutter.set_working(50);
    EXPECT_EQ(budget->held(), 50u);
  }
  EXPECT_EQ(budget->held(), 0u);
}

// A spent budget leaves each store the segment just stored and the one a
// request has yet to pick up; the others go as soon as anyone waits.
TEST(StoreBudget, ASpentBudgetKeepsOnlyWhatRequestsWaitFor) {
  auto budget = std::make_shared<StoreBudget>(250);
  FragmentStore a(budget, "a"), b(budget, "b");
  a.insert_segment(3, a.make_bytes(std::string(100, 's')), 3, 8);  // asked for, not yet picked up
  a.insert_segment(4, a.make_bytes(std::string(100, 's')), 3, 8);  // cut ahead
  EXPECT_EQ(indices(a, 0, 10), (std::vector<std::int64_t>{3, 4}));
  b.insert_segment(0, b.make_bytes(std::string(100, 's')), 0, 8);
  EXPECT_TRUE(budget->spent());
  EXPECT_EQ(indices(b, 0, 10), (std::vector<std::int64_t>{0}));
  SegmentCutter waiting(budget, "c", false);
  EXPECT_TRUE(waiting.may_read(50));  // a gave back 4, and room came back
  EXPECT_EQ(indices(a, 0, 10), (std::vector<std::int64_t>{3}));
  EXPECT_EQ(budget->held(), 200u);
  // Picked up and served: it goes at the trim after the answer.
  SharedBytes sent = a.get_segment(3);
  waiting.set_working(100);
  a.trim_store(3, 8, 20);
  EXPECT_EQ(indices(a, 0, 10), (std::vector<std::int64_t>{}));
  EXPECT_EQ(budget->held(), 300u);  // the answer still holds it
}

// A segment stored for a request its player has moved on from is waited
// for no more: a budget without room takes it back, or no slicer could cut
// what the player asks now.
TEST(StoreBudget, ASegmentNobodyWaitsForAnyMoreIsGivenBack) {
  auto budget = std::make_shared<StoreBudget>(100);
  FragmentStore store(budget, "a");
  store.insert_segment(3, store.make_bytes(std::string(90, 's')), 3, 8);  // asked for, not yet picked up
  SegmentCutter cutter(budget, "a", false);
  EXPECT_FALSE(cutter.may_read(20));
  EXPECT_EQ(indices(store, 0, 10), (std::vector<std::int64_t>{3}));
  store.note_request(3);  // asked again: still waited for
  EXPECT_FALSE(cutter.may_read(20));
  store.note_request(7);
  EXPECT_TRUE(cutter.may_read(20));
  EXPECT_EQ(indices(store, 0, 10), (std::vector<std::int64_t>{}));
}

// Outside the turn slicers hold at most a quarter of the cap between them;
// past that one cutter at a time reads on. The turn goes first to a client
// with credentials, then to the client that read the least lately, among
// equals to the one waiting longest, and passes on with a finished segment.
TEST(StoreBudget, OneCutterAtATimeReadsOnceSlicersHoldTheirQuarter) {
  auto budget = std::make_shared<StoreBudget>(100);
  ASSERT_EQ(budget->cutting_cap(), 25u);
  FragmentStore store(budget, "viewer");
  store.insert_segment(0, store.make_bytes(std::string(60, 's')), 0, 8);  // asked for, not yet picked up
  SegmentCutter big(budget, "big", false), small(budget, "small", false), owner(budget, "owner", true);
  big.set_working(20);
  small.set_working(3);
  owner.set_working(2);
  ASSERT_FALSE(budget->spent());
  enum Act { ask, done };
  const struct {
    const char* step;
    SegmentCutter* cutter;
    Act act;
    bool reads;
  } steps[] = {
      {"the first to ask while nobody waits takes the turn", &big, ask, true},
      {"the turn is held", &small, ask, false},
      {"the turn is held", &owner, ask, false},
      {"and read on by its holder", &big, ask, true},
      {"a finished segment passes it on", &big, done, false},
      {"to credentials first, not to the next to ask", &small, ask, false},
      {"", &owner, ask, true},
      {"", &owner, done, false},
      {"then to the client that read less", &big, ask, false},
      {"", &small, ask, true},
      {"", &big, ask, false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.step);
    if (s.act == done)
      s.cutter->segment_done();
    else
      EXPECT_EQ(s.cutter->may_read(10), s.reads);
  }
  // Slicers holding little again, the holder's segment done: everyone reads.
  big.set_working(0);
  small.set_working(0);
  owner.set_working(0);
  small.segment_done();
  EXPECT_TRUE(big.may_read(10));
  EXPECT_TRUE(owner.may_read(10));
}

// What is short is what could not be given back: with segments the players
// already took filling the stores, slicers read on side by side past their
// quarter while the rest stays within half the cap, and the room they need
// comes from what the players took before what they will ask next.
TEST(StoreBudget, SlicersReadOnWhileWhatCannotBeGivenBackStaysWithinHalf) {
  auto budget = std::make_shared<StoreBudget>(100);
  FragmentStore store(budget, "a");
  for (std::int64_t i = 1; i <= 4; ++i) store.insert_segment(i, store.make_bytes(std::string(20, 's')), 3, 8);
  (void)store.get_segment(3);  // picked up: 1-3 are behind the player, 4 is next
  SegmentCutter a(budget, "a", false), b(budget, "b", false), c(budget, "c", false);
  a.set_working(10);
  b.set_working(10);
  c.set_working(10);
  ASSERT_GT(budget->held(), budget->cap());
  EXPECT_TRUE(a.may_read(5));
  EXPECT_TRUE(b.may_read(5));
  EXPECT_TRUE(c.may_read(5));
  EXPECT_EQ(indices(store, 0, 10), (std::vector<std::int64_t>{2, 3, 4}));
  // Past half, the quarter and the turn again.
  a.set_working(30);
  EXPECT_TRUE(a.may_read(5));
  EXPECT_FALSE(b.may_read(5));
}

// Segments larger than half the cap, cut side by side: a slicer takes the
// turn only where it could go on past the cap. Had the one holding nothing
// taken it beside the others' partial segments past half, it would have
// filled the cap with its own and nobody could have finished a segment.
TEST(StoreBudget, EverySlicerFinishesItsSegmentLargerThanHalfTheCap) {
  auto budget = std::make_shared<StoreBudget>(100);
  SegmentCutter a(budget, "a", false), b(budget, "b", false), c(budget, "c", false);
  const std::uint64_t segment = 60;
  struct Cut {
    SegmentCutter* cutter;
    std::uint64_t held = 0;
    bool done = false;
  };
  std::vector<Cut> cuts{{&c}, {&a}, {&b}};
  const auto step = [&](Cut& cut) {
    if (cut.done || !cut.cutter->may_read(5)) return;
    cut.held += 5;
    cut.cutter->set_working(cut.held);
    if (cut.held < segment) return;
    cut.cutter->set_working(0);  // sent at once
    cut.cutter->segment_done();
    cut.done = true;
  };
  // a and b hold 30 each, past half between them (one read its 30 side by
  // side, the other took the turn and lost it when its ffmpeg stalled); c,
  // holding nothing, asks first from then on.
  cuts[1].held = cuts[2].held = 30;
  a.set_working(30);
  b.set_working(30);
  for (int round = 0; round < 100; ++round)
    for (Cut& cut : cuts) step(cut);
  for (const Cut& cut : cuts) EXPECT_TRUE(cut.done) << "held " << cut.held;
}

// A read let is counted until its bytes came: slicers let read at once
// never pass half the cap together.
TEST(StoreBudget, ReadsLetAtOnceCountTogether) {
  auto budget = std::make_shared<StoreBudget>(100);
  SegmentCutter a(budget, "a", false), b(budget, "b", false), c(budget, "c", false);
  a.set_working(25);
  b.set_working(20);
  EXPECT_TRUE(a.may_read(5));
  EXPECT_TRUE(b.may_read(5));   // with the turn: beside a's read it passes half
  EXPECT_FALSE(c.may_read(5));  // 45 held and 10 on their way
  a.set_working(30);            // their reads came
  b.set_working(25);
  EXPECT_FALSE(c.may_read(5));
  b.set_working(0);  // b's segment is sent
  b.segment_done();
  EXPECT_TRUE(c.may_read(5));
}

// The holder reads past the cap by its own segment only: while everything
// else stays within half the cap; a large segment waiting to be picked up
// beside it holds it back until it is sent.
TEST(StoreBudget, TheHolderGoesPastTheCapByItsOwnBytesOnly) {
  auto budget = std::make_shared<StoreBudget>(100);
  SegmentCutter holder(budget, "a", false), other(budget, "b", false);
  other.set_working(5);
  EXPECT_TRUE(holder.may_read(10));
  holder.set_working(45);
  EXPECT_TRUE(holder.may_read(10));  // the turn: the slicers hold more than their quarter, and half
  EXPECT_FALSE(other.may_read(10));
  holder.set_working(100);
  EXPECT_TRUE(budget->spent());
  EXPECT_TRUE(holder.may_read(10));
  FragmentStore store(budget, "c");
  store.insert_segment(0, store.make_bytes(std::string(50, 's')), 0, 8);
  EXPECT_FALSE(holder.may_read(10));
  SharedBytes sending = store.get_segment(0);
  store.trim_store(0, 8, 20);
  EXPECT_FALSE(holder.may_read(10));  // still sent
  sending.reset();
  EXPECT_TRUE(holder.may_read(10));
}

}  // namespace
}  // namespace corvanta::media
