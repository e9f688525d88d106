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
  for (std::int64_t i = 0; i < 10; ++i) a.insert_segment(i, bytes_of(20), 5, 100);
  EXPECT_EQ(indices(a, 0, 20), (std::vector<std::int64_t>{5, 6, 7, 8, 9}));
  EXPECT_EQ(budget->held(), 100u);
  {
    FragmentStore b(budget);
    EXPECT_EQ(a.cap(), 50u);
    EXPECT_EQ(indices(a, 0, 20), (std::vector<std::int64_t>{5, 6}));
    b.insert_segment(0, bytes_of(30), 0, 8);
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

}  // namespace
}  // namespace corvanta::media
