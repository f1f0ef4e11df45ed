// SPDX-License-Identifier: Apache-2.0
// The memory budget as a policy, without sockets: what fits, what is forced,
// the order of waiting holders, giving way, and its size from the limits.
#include "http/memory/memory_budget.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace http {
namespace {

TEST(MemoryBudgetTest, TakesWhatFitsAndCountsWhatIsForced) {
  MemoryBudget budget(100);
  EXPECT_TRUE(budget.tryTake(60));
  EXPECT_FALSE(budget.tryTake(41));
  EXPECT_TRUE(budget.tryTake(40));
  EXPECT_FALSE(budget.tryTake(1));
  // Memory already held is counted beyond the limit; nothing fits after it.
  budget.force(10);
  EXPECT_EQ(budget.used(), 110u);
  EXPECT_FALSE(budget.tryTake(1));
  budget.give(110);
  EXPECT_EQ(budget.used(), 0u);
  EXPECT_EQ(budget.peak(), 110u);
}

TEST(MemoryBudgetTest, GrowthFitsOnlyInWhatTheAllowancesLeave) {
  MemoryBudget budget(100);
  budget.holdAllowances(70);
  EXPECT_FALSE(budget.tryTake(31));
  EXPECT_TRUE(budget.tryTake(30));
  EXPECT_EQ(budget.used(), 30u);
  EXPECT_EQ(budget.allowances(), 70u);
  budget.releaseAllowances(50);
  EXPECT_TRUE(budget.tryTake(50));
  EXPECT_FALSE(budget.tryTake(1));
}

TEST(MemoryBudgetTest, RequestsUnderWayGoBeforeNewOnes) {
  MemoryBudget budget(100);
  {
    MemoryBudget::HolderWaiting waiting(budget, MemoryBudget::Clock::now(), 10);
    EXPECT_FALSE(budget.tryTake(10, true));
    EXPECT_TRUE(budget.tryTake(10, false));
  }
  EXPECT_TRUE(budget.tryTake(10, true));
}

TEST(MemoryBudgetTest, WaitingHoldersHoldingLeastAreServedFirst) {
  using Clock = MemoryBudget::Clock;
  MemoryBudget budget(100);
  const Clock::time_point now = Clock::now();
  MemoryBudget::HolderWaiting large(budget, now - std::chrono::seconds(2), 50);
  MemoryBudget::HolderWaiting later(budget, now, 10);
  {
    MemoryBudget::HolderWaiting earlier(budget, now - std::chrono::seconds(1), 10);
    EXPECT_FALSE(large.first());  // however long it has waited
    EXPECT_FALSE(later.first());  // among equals, the earlier goes first
    EXPECT_TRUE(earlier.first());
    EXPECT_FALSE(later.tryTake(10));
    EXPECT_TRUE(earlier.tryTake(10));
  }
  EXPECT_TRUE(later.tryTake(10));
  EXPECT_FALSE(later.tryTake(81));
}

// Requests that announce a large body keep coming and take every byte that
// comes back: one that comes to less goes before them all, even once it holds
// some and they hold nothing yet; among large ones, the one that took memory
// first is served first, so that memory gathers where a request can finish.
TEST(MemoryBudgetTest, TheRequestThatComesToLeastIsServedFirst) {
  using Clock = MemoryBudget::Clock;
  using std::chrono::seconds;
  MemoryBudget budget(100);
  const Clock::time_point now = Clock::now();
  MemoryBudget::HolderWaiting fresh(budget, now - seconds(3), 0, {}, 90);
  MemoryBudget::HolderWaiting growing(budget, now - seconds(1), 20, now - seconds(2), 90);
  MemoryBudget::HolderWaiting oldest(budget, now, 30, now - seconds(4), 90);
  {
    MemoryBudget::HolderWaiting small(budget, now, 8, now, 10);
    EXPECT_TRUE(small.first());
    EXPECT_FALSE(fresh.first());
    EXPECT_FALSE(oldest.first());
  }
  EXPECT_TRUE(oldest.first());
  {
    MemoryBudget::HolderWaiting nothingYet(budget, now, 0);  // comes to least of all
    EXPECT_FALSE(oldest.first());
  }
  EXPECT_FALSE(growing.first());
  EXPECT_FALSE(fresh.first());
}

TEST(MemoryBudgetTest, TheLongestWaitingBehindTheFirstInLineGivesWay) {
  using Clock = MemoryBudget::Clock;
  MemoryBudget budget(100);
  const Clock::time_point now = Clock::now();
  MemoryBudget::HolderWaiting oldest(budget, now - std::chrono::seconds(3), 20);
  MemoryBudget::HolderWaiting largest(budget, now - std::chrono::seconds(2), 90);
  MemoryBudget::HolderWaiting small(budget, now - std::chrono::seconds(1), 10);
  MemoryBudget::HolderWaiting middle(budget, now, 50);
  EXPECT_TRUE(oldest.givesWayFirst());
  EXPECT_FALSE(largest.givesWayFirst());  // however much it holds
  EXPECT_FALSE(middle.givesWayFirst());   // just come
  EXPECT_FALSE(small.givesWayFirst());    // first in line
  // One that holds nothing yet, waiting since before them all, changes nothing.
  MemoryBudget::HolderWaiting empty(budget, now - std::chrono::seconds(4), 0, {}, 95);
  EXPECT_TRUE(oldest.givesWayFirst());
  EXPECT_FALSE(empty.givesWayFirst());
}

TEST(MemoryBudgetTest, TheHolderThatHasHeldLongestGivesWayWhateverItsLatestWait) {
  // Holders that all began their latest wait at once, when memory was last
  // granted: the one whose request took memory first gives way, not one that
  // has just come and keeps growing.
  using Clock = MemoryBudget::Clock;
  MemoryBudget budget(100);
  const Clock::time_point now = Clock::now();
  MemoryBudget::HolderWaiting first(budget, now, 5, now - std::chrono::seconds(4));
  MemoryBudget::HolderWaiting justCome(budget, now - std::chrono::microseconds(1), 40, now);
  MemoryBudget::HolderWaiting stalled(budget, now, 30, now - std::chrono::seconds(3));
  EXPECT_FALSE(justCome.givesWayFirst());
  EXPECT_TRUE(stalled.givesWayFirst());
  EXPECT_FALSE(first.givesWayFirst());
}

TEST(MemoryBudgetTest, KnowsWhenMemoryWasLastGranted) {
  using Clock = MemoryBudget::Clock;
  MemoryBudget budget(100);
  const Clock::time_point before = Clock::now();
  EXPECT_FALSE(budget.grantedSince(before));
  EXPECT_TRUE(budget.tryTake(10));
  EXPECT_TRUE(budget.grantedSince(before));
  EXPECT_FALSE(budget.tryTake(91));
  EXPECT_FALSE(budget.grantedSince(Clock::now() + std::chrono::seconds(1)));
}

TEST(MemoryBudgetTest, IsShortOnlyOnceAWaitHasLasted) {
  using Clock = MemoryBudget::Clock;
  MemoryBudget budget(100);
  const Clock::time_point start = Clock::now();
  budget.reportWaiting(start, start + shortAfter / 2);
  EXPECT_FALSE(budget.isShort(start + shortAfter / 2));
  const Clock::time_point later = start + shortAfter;
  budget.reportWaiting(start, later);
  EXPECT_TRUE(budget.isShort(later));
  // Without further reports it ends.
  EXPECT_FALSE(budget.isShort(later + shortFor));
}

TEST(MemoryBudgetTest, DefaultIsAQuarterOfWhatTheProcessMayUse) {
  const std::uint64_t memory = availableMemory();
  ASSERT_GT(memory, 0u);
  EXPECT_EQ(defaultMemoryBudget(), memory / 4);
}

}  // namespace
}  // namespace http
