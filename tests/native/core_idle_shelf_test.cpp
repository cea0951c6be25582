// The shelf of idle lent pools: bounded by count (the one idle longest goes
// first), and by time (one idle long enough goes when a newer one of its
// kind waits too; the newest of each kind stays), with the time of the next
// sweep told to its owner whenever it comes sooner.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "core/idle_shelf.hpp"

namespace veltrane::core {
namespace {

using namespace std::chrono_literals;

struct Pool {
  int id;
  int kind;
};
struct SameKind {
  bool operator()(const Pool& a, const Pool& b) const noexcept { return a.kind == b.kind; }
};
using Shelf = IdleShelf<Pool, SameKind>;
using Clock = Shelf::Clock;

const Clock::time_point t0 = Clock::now();

std::shared_ptr<Pool> pool(int id, int kind = 0) { return std::make_shared<Pool>(Pool{id, kind}); }

std::vector<int> ids(const Shelf::Items& items) {
  std::vector<int> out;
  for (const auto& p : items) out.push_back(p->id);
  return out;
}

// Takes every pool of `kind`, newest first.
std::vector<int> take_all(Shelf& shelf, int kind = 0) {
  std::vector<int> out;
  while (auto p = shelf.take([&](const Pool& q) { return q.kind == kind; })) out.push_back(p->id);
  return out;
}

TEST(IdleShelf, TheNewestPoolOfTheAskedKindIsLentFirst) {
  Shelf shelf(8, 2s);
  Shelf::Items out;
  shelf.put(pool(1, 0), t0, out);
  shelf.put(pool(2, 1), t0 + 1ms, out);
  shelf.put(pool(3, 0), t0 + 2ms, out);
  shelf.put(pool(4, 1), t0 + 3ms, out);
  EXPECT_EQ(take_all(shelf, 0), (std::vector<int>{3, 1}));
  EXPECT_EQ(take_all(shelf, 2), std::vector<int>{});
  EXPECT_EQ(take_all(shelf, 1), (std::vector<int>{4, 2}));
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(shelf.size(), 0u);
}

TEST(IdleShelf, BeyondTheBudgetTheOnesIdleLongestGoWhateverTheirKind) {
  Shelf shelf(3, 2s);
  Shelf::Items out;
  for (int i = 1; i <= 3; ++i) shelf.put(pool(i, i), t0 + i * 1ms, out);
  EXPECT_TRUE(out.empty());
  shelf.put(pool(4, 4), t0 + 4ms, out);
  EXPECT_EQ(ids(out), std::vector<int>{1});
  // Taking one makes room again.
  ASSERT_TRUE(shelf.take([](const Pool& p) { return p.id == 3; }));
  shelf.put(pool(5, 5), t0 + 5ms, out);
  EXPECT_EQ(ids(out), std::vector<int>{1});
  shelf.put(pool(6, 6), t0 + 6ms, out);
  EXPECT_EQ(ids(out), (std::vector<int>{1, 2}));
  EXPECT_EQ(shelf.size(), 3u);
}

TEST(IdleShelf, AZeroBudgetKeepsNothing) {
  Shelf shelf(0, 2s);
  Shelf::Items out;
  EXPECT_FALSE(shelf.put(pool(1), t0, out));
  EXPECT_EQ(ids(out), std::vector<int>{1});
  EXPECT_EQ(shelf.size(), 0u);
}

TEST(IdleShelf, PoolsIdleTooLongGoButTheNewestOfEachKindStays) {
  Shelf shelf(32, 2s);
  Shelf::Items out;
  // A burst of kind 0 given back over 30 ms, one pool of kind 1 before it.
  shelf.put(pool(10, 1), t0, out);
  for (int i = 0; i < 8; ++i) shelf.put(pool(i, 0), t0 + 10ms + i * 3ms, out);
  EXPECT_TRUE(out.empty());
  // Before 2 s nothing has idled long enough; the next sweep is when the
  // oldest replaceable pool has.
  auto next = shelf.sweep(t0 + 1s, out);
  EXPECT_TRUE(out.empty());
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, t0 + 10ms + 2s);
  // Half the burst has idled 2 s.
  next = shelf.sweep(t0 + 10ms + 2s + 9ms, out);
  EXPECT_EQ(ids(out), (std::vector<int>{0, 1, 2, 3}));
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, t0 + 10ms + 12ms + 2s);
  out.clear();
  // Then all but the newest of each kind: nothing is left to sweep.
  next = shelf.sweep(t0 + 1h, out);
  EXPECT_EQ(ids(out), (std::vector<int>{4, 5, 6}));
  EXPECT_FALSE(next);
  EXPECT_EQ(take_all(shelf, 0), std::vector<int>{7});
  EXPECT_EQ(take_all(shelf, 1), std::vector<int>{10});
}

TEST(IdleShelf, AsweepIsAskedForWhenAPoolFirstBecomesReplaceableSoonerThanTheLastOne) {
  Shelf shelf(32, 2s);
  Shelf::Items out;
  // The first of a kind replaces nothing: no sweep is needed.
  EXPECT_FALSE(shelf.put(pool(1, 0), t0, out));
  EXPECT_FALSE(shelf.put(pool(2, 1), t0 + 1s, out));
  // A second of kind 0 makes the first replaceable, at t0 + 2 s.
  EXPECT_TRUE(shelf.put(pool(3, 0), t0 + 1500ms, out));
  // A third of kind 0 changes nothing sooner.
  EXPECT_FALSE(shelf.put(pool(4, 0), t0 + 1600ms, out));
  // A second of kind 1 makes pool 2 replaceable at t0 + 3 s: later.
  EXPECT_FALSE(shelf.put(pool(5, 1), t0 + 1700ms, out));
  // The sweep at t0 + 2 s closes pool 1, and says when pool 3 will be due.
  auto next = shelf.sweep(t0 + 2s, out);
  EXPECT_EQ(ids(out), std::vector<int>{1});
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, t0 + 3s);  // pool 2 first
  // Once nothing is replaceable, the next pool that makes one so asks for
  // a sweep again, even one due already.
  out.clear();
  next = shelf.sweep(t0 + 1h, out);
  EXPECT_FALSE(next);
  EXPECT_EQ(ids(out), (std::vector<int>{2, 3}));
  EXPECT_TRUE(shelf.put(pool(6, 0), t0 + 1h + 1s, out));
  next = shelf.sweep(t0 + 1h + 1s, out);
  EXPECT_EQ(ids(out), (std::vector<int>{2, 3, 4}));
  EXPECT_FALSE(next);
}

TEST(IdleShelf, APoolTakenBackIsNoLongerSwept) {
  Shelf shelf(32, 2s);
  Shelf::Items out;
  shelf.put(pool(1), t0, out);
  EXPECT_TRUE(shelf.put(pool(2), t0 + 1ms, out));
  // Both are lent again and given back later, in the other order.
  EXPECT_EQ(take_all(shelf), (std::vector<int>{2, 1}));
  EXPECT_FALSE(shelf.put(pool(1), t0 + 1s, out));
  // The sweep due at t0 + 2 s finds the replaceable pool idle since 1 s
  // only, and asks again later.
  EXPECT_FALSE(shelf.put(pool(2), t0 + 1s + 1ms, out));
  auto next = shelf.sweep(t0 + 2s, out);
  EXPECT_TRUE(out.empty());
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, t0 + 3s);
}

TEST(IdleShelf, ResetDueMakesTheNextReplaceablePoolAskForASweep) {
  Shelf shelf(32, 2s);
  Shelf::Items out;
  shelf.put(pool(1), t0, out);
  EXPECT_TRUE(shelf.put(pool(2), t0 + 1ms, out));
  EXPECT_FALSE(shelf.put(pool(3), t0 + 2ms, out));
  // The sweep asked for could not be scheduled.
  shelf.reset_due();
  EXPECT_TRUE(shelf.put(pool(4), t0 + 3ms, out));
}

}  // namespace
}  // namespace veltrane::core
