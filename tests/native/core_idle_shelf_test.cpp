// The shelf of idle objects (kept connections): each handed back to its own
// owner only; bounded per owner by a cap, by cost (the ones idle longest go
// first, whoever owns them) and by time (one idle long enough goes when a newer one of its
// owner waits too; the newest of each owner stays until the owner takes its
// pools back), with the time of the next sweep told to its keeper whenever
// it comes sooner.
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
};
using Shelf = IdleShelf<Pool>;
using Clock = Shelf::Clock;

const Clock::time_point t0 = Clock::now();
constexpr std::size_t kRoomy = 1000;

std::shared_ptr<Pool> pool(int id) { return std::make_shared<Pool>(Pool{id}); }

std::vector<int> ids(const Shelf::Items& items) {
  std::vector<int> out;
  for (const auto& p : items) out.push_back(p->id);
  return out;
}

// Takes every pool of `owner`, newest first.
std::vector<int> take_all(Shelf& shelf, Shelf::Owner owner = 0) {
  std::vector<int> out;
  while (auto p = shelf.take(owner)) out.push_back(p->id);
  return out;
}

TEST(IdleShelf, APoolGoesBackToItsOwnerOnlyNewestFirst) {
  Shelf shelf(15s);
  Shelf::Items out;
  shelf.put(0, pool(1), 3, t0, kRoomy, out);
  shelf.put(1, pool(2), 3, t0 + 1ms, kRoomy, out);
  shelf.put(0, pool(3), 3, t0 + 2ms, kRoomy, out);
  shelf.put(1, pool(4), 3, t0 + 3ms, kRoomy, out);
  EXPECT_EQ(shelf.cost(), 12u);
  EXPECT_EQ(take_all(shelf, 0), (std::vector<int>{3, 1}));
  EXPECT_EQ(take_all(shelf, 2), std::vector<int>{});
  EXPECT_EQ(take_all(shelf, 1), (std::vector<int>{4, 2}));
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(shelf.size(), 0u);
  EXPECT_EQ(shelf.cost(), 0u);
}

// An owner keeps at most its cap idle: its ones idle longest go, never
// another owner's; a cap of zero keeps none.
TEST(IdleShelf, BeyondItsCapAnOwnersOnesIdleLongestGo) {
  Shelf shelf(15s);
  Shelf::Items out;
  shelf.put(0, pool(1), 1, t0, kRoomy, out, 2);
  shelf.put(1, pool(2), 1, t0 + 1ms, kRoomy, out, 2);
  shelf.put(0, pool(3), 1, t0 + 2ms, kRoomy, out, 2);
  EXPECT_TRUE(out.empty());
  shelf.put(0, pool(4), 1, t0 + 3ms, kRoomy, out, 2);
  EXPECT_EQ(ids(out), std::vector<int>{1});
  EXPECT_EQ(shelf.cost(), 3u);
  shelf.put(1, pool(5), 1, t0 + 4ms, kRoomy, out, 0);
  EXPECT_EQ(ids(out), (std::vector<int>{1, 2, 5}));
  EXPECT_EQ(take_all(shelf, 0), (std::vector<int>{4, 3}));
  EXPECT_EQ(take_all(shelf, 1), std::vector<int>{});
}

TEST(IdleShelf, BeyondTheBudgetTheOnesIdleLongestGoWhoeverOwnsThem) {
  Shelf shelf(15s);
  Shelf::Items out;
  for (int i = 1; i <= 3; ++i) shelf.put(i, pool(i), 3, t0 + i * 1ms, 9, out);
  EXPECT_TRUE(out.empty());
  // A pool holding more connections costs more: two make way for it.
  shelf.put(4, pool(4), 5, t0 + 4ms, 9, out);
  EXPECT_EQ(ids(out), (std::vector<int>{1, 2}));
  EXPECT_EQ(shelf.cost(), 8u);
  // Taking one makes room again.
  ASSERT_TRUE(shelf.take(3));
  shelf.put(5, pool(5), 3, t0 + 5ms, 9, out);
  EXPECT_EQ(ids(out), (std::vector<int>{1, 2}));
  // A smaller budget (the descriptor limit was lowered) applies at once.
  shelf.put(6, pool(6), 3, t0 + 6ms, 6, out);
  EXPECT_EQ(ids(out), (std::vector<int>{1, 2, 4}));
  EXPECT_EQ(shelf.size(), 2u);
}

TEST(IdleShelf, APoolCostingMoreThanTheWholeBudgetIsNotKept) {
  Shelf shelf(15s);
  Shelf::Items out;
  EXPECT_FALSE(shelf.put(0, pool(1), 3, t0, 2, out));
  EXPECT_EQ(ids(out), std::vector<int>{1});
  EXPECT_EQ(shelf.size(), 0u);
}

TEST(IdleShelf, PoolsIdleTooLongGoButTheNewestOfEachOwnerStays) {
  Shelf shelf(15s);
  Shelf::Items out;
  // A burst of owner 0 given back over 30 ms, one pool of owner 1 before it.
  shelf.put(1, pool(10), 3, t0, kRoomy, out);
  for (int i = 0; i < 8; ++i) shelf.put(0, pool(i), 3, t0 + 10ms + i * 3ms, kRoomy, out);
  EXPECT_TRUE(out.empty());
  // Before 15 s nothing has idled long enough; the next sweep is when the
  // oldest replaceable pool has.
  auto next = shelf.sweep(t0 + 10s, out);
  EXPECT_TRUE(out.empty());
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, t0 + 10ms + 15s);
  // Half the burst has idled 15 s.
  next = shelf.sweep(t0 + 10ms + 15s + 9ms, out);
  EXPECT_EQ(ids(out), (std::vector<int>{0, 1, 2, 3}));
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, t0 + 10ms + 12ms + 15s);
  out.clear();
  // Then all but the newest of each owner: nothing is left to sweep, however
  // long they wait.
  next = shelf.sweep(t0 + 24h, out);
  EXPECT_EQ(ids(out), (std::vector<int>{4, 5, 6}));
  EXPECT_FALSE(next);
  EXPECT_EQ(take_all(shelf, 0), std::vector<int>{7});
  EXPECT_EQ(take_all(shelf, 1), std::vector<int>{10});
}

TEST(IdleShelf, AnOwnerTakesAllItsPoolsBackWhenItGoes) {
  Shelf shelf(15s);
  Shelf::Items out;
  shelf.put(7, pool(1), 3, t0, kRoomy, out);
  shelf.put(8, pool(2), 3, t0 + 1ms, kRoomy, out);
  shelf.put(7, pool(3), 4, t0 + 2ms, kRoomy, out);
  shelf.take_owner(7, out);
  EXPECT_EQ(ids(out), (std::vector<int>{1, 3}));
  EXPECT_EQ(shelf.cost(), 3u);
  out.clear();
  shelf.take_all(out);
  EXPECT_EQ(ids(out), std::vector<int>{2});
  EXPECT_EQ(shelf.size(), 0u);
  EXPECT_EQ(shelf.cost(), 0u);
}

TEST(IdleShelf, AsweepIsAskedForWhenAPoolFirstBecomesReplaceableSoonerThanTheLastOne) {
  Shelf shelf(2s);
  Shelf::Items out;
  // The first of an owner replaces nothing: no sweep is needed.
  EXPECT_FALSE(shelf.put(0, pool(1), 3, t0, kRoomy, out));
  EXPECT_FALSE(shelf.put(1, pool(2), 3, t0 + 1s, kRoomy, out));
  // A second of owner 0 makes the first replaceable, at t0 + 2 s.
  EXPECT_TRUE(shelf.put(0, pool(3), 3, t0 + 1500ms, kRoomy, out));
  // A third of owner 0 changes nothing sooner.
  EXPECT_FALSE(shelf.put(0, pool(4), 3, t0 + 1600ms, kRoomy, out));
  // A second of owner 1 makes pool 2 replaceable at t0 + 3 s: later.
  EXPECT_FALSE(shelf.put(1, pool(5), 3, t0 + 1700ms, kRoomy, out));
  // The sweep at t0 + 2 s closes pool 1, and says when pool 2 will be due.
  auto next = shelf.sweep(t0 + 2s, out);
  EXPECT_EQ(ids(out), std::vector<int>{1});
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, t0 + 3s);
  // Once nothing is replaceable, the next pool that makes one so asks for
  // a sweep again, even one due already.
  out.clear();
  next = shelf.sweep(t0 + 1h, out);
  EXPECT_FALSE(next);
  EXPECT_EQ(ids(out), (std::vector<int>{2, 3}));
  EXPECT_TRUE(shelf.put(0, pool(6), 3, t0 + 1h + 1s, kRoomy, out));
  next = shelf.sweep(t0 + 1h + 1s, out);
  EXPECT_EQ(ids(out), (std::vector<int>{2, 3, 4}));
  EXPECT_FALSE(next);
}

TEST(IdleShelf, APoolTakenBackIsNoLongerSwept) {
  Shelf shelf(2s);
  Shelf::Items out;
  shelf.put(0, pool(1), 3, t0, kRoomy, out);
  EXPECT_TRUE(shelf.put(0, pool(2), 3, t0 + 1ms, kRoomy, out));
  // Both are lent again and given back later, in the other order.
  EXPECT_EQ(take_all(shelf), (std::vector<int>{2, 1}));
  EXPECT_FALSE(shelf.put(0, pool(1), 3, t0 + 1s, kRoomy, out));
  // The sweep due at t0 + 2 s finds the replaceable pool idle since 1 s
  // only, and asks again later.
  EXPECT_FALSE(shelf.put(0, pool(2), 3, t0 + 1s + 1ms, kRoomy, out));
  auto next = shelf.sweep(t0 + 2s, out);
  EXPECT_TRUE(out.empty());
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, t0 + 3s);
}

TEST(IdleShelf, ResetDueMakesTheNextReplaceablePoolAskForASweep) {
  Shelf shelf(2s);
  Shelf::Items out;
  shelf.put(0, pool(1), 3, t0, kRoomy, out);
  EXPECT_TRUE(shelf.put(0, pool(2), 3, t0 + 1ms, kRoomy, out));
  EXPECT_FALSE(shelf.put(0, pool(3), 3, t0 + 2ms, kRoomy, out));
  // The sweep asked for could not be scheduled.
  shelf.reset_due();
  EXPECT_TRUE(shelf.put(0, pool(4), 3, t0 + 3ms, kRoomy, out));
}

}  // namespace
}  // namespace veltrane::core
