#include "http/memory_budget.hpp"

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

TEST(MemoryBudgetTest, RequestsUnderWayGoBeforeNewOnes) {
  MemoryBudget budget(100);
  {
    MemoryBudget::HolderWaiting waiting(budget, MemoryBudget::Clock::now());
    EXPECT_FALSE(budget.tryTake(10, true));
    EXPECT_TRUE(budget.tryTake(10, false));
  }
  EXPECT_TRUE(budget.tryTake(10, true));
}

TEST(MemoryBudgetTest, AmongWaitingHoldersTheLastToHearFromItsPeerGoesFirst) {
  using Clock = MemoryBudget::Clock;
  MemoryBudget budget(100);
  const Clock::time_point now = Clock::now();
  MemoryBudget::HolderWaiting stale(budget, now - std::chrono::seconds(1));
  {
    MemoryBudget::HolderWaiting fresh(budget, now);
    EXPECT_FALSE(stale.tryTake(10));
    EXPECT_TRUE(fresh.tryTake(10));
  }
  EXPECT_TRUE(stale.tryTake(10));
  EXPECT_FALSE(stale.tryTake(81));
}

TEST(MemoryBudgetTest, IsShortOnlyOnceAWaitHasLasted) {
  using Clock = MemoryBudget::Clock;
  MemoryBudget budget(100);
  const Clock::time_point start = Clock::now();
  budget.reportWaiting(start, start + MemoryBudget::shortAfter / 2);
  EXPECT_FALSE(budget.isShort(start + MemoryBudget::shortAfter / 2));
  const Clock::time_point later = start + MemoryBudget::shortAfter;
  budget.reportWaiting(start, later);
  EXPECT_TRUE(budget.isShort(later));
  // Without further reports it ends.
  EXPECT_FALSE(budget.isShort(later + MemoryBudget::shortFor));
}

TEST(MemoryBudgetTest, ReadsControlGroupLimits) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> limit;
  };
  const Case cases[] = {
      {"536870912\n", 536870912},
      {"max\n", std::nullopt},                            // v2: no limit
      {"9223372036854771712\n", 9223372036854771712ull},  // v1: no limit, larger than memory
      {"", std::nullopt},
      {"12k\n", std::nullopt},
      {"-1\n", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parseMemoryLimit(c.text), c.limit) << c.text;
}

TEST(MemoryBudgetTest, DefaultIsAQuarterOfWhatTheProcessMayUse) {
  const std::uint64_t memory = availableMemory();
  ASSERT_GT(memory, 0u);
  EXPECT_EQ(defaultMemoryBudget(), memory / 4);
}

}  // namespace
}  // namespace http
