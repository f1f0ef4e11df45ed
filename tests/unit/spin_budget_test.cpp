#include "http/spin_budget.hpp"

#include <gtest/gtest.h>

namespace http {
namespace {

// Counts the attempts of one poll that never finds anything.
int attemptsOfFruitlessPoll(SpinBudget& budget) {
  int attempts = 0;
  bool found = budget.poll([&] {
    ++attempts;
    return false;
  });
  EXPECT_FALSE(found);
  return attempts;
}

TEST(SpinBudgetTest, ThreadThatWasNeverWokenSoonDoesNotPoll) {
  SpinBudget budget;
  EXPECT_EQ(attemptsOfFruitlessPoll(budget), 0);
}

TEST(SpinBudgetTest, PollsAfterAQuickWakeUpAndReturnsWhatItFound) {
  SpinBudget budget;
  // A wait counts as quick when it ends within the longest polling time; a
  // thread descheduled right here could miss it, so allow a few tries.
  int attempts = 0;
  int found = 0;
  for (int i = 0; i < 100 && attempts == 0; ++i) {
    (void)budget.poll([] { return 0; });
    budget.woke();
    found = budget.poll([&] { return ++attempts == 3 ? 42 : 0; });
  }
  EXPECT_EQ(attempts, 3);
  EXPECT_EQ(found, 42);
}

TEST(SpinBudgetTest, PollingThatKeepsFindingNothingStops) {
  SpinBudget budget;
  int first = 0;
  for (int i = 0; i < 100 && first == 0; ++i) {
    (void)budget.poll([] { return false; });
    budget.woke();
    first = attemptsOfFruitlessPoll(budget);
  }
  ASSERT_GT(first, 0);
  // Each fruitless poll halves the time; from the longest it reaches the
  // shortest within a handful of polls, and then no attempt is made at all.
  int polls = 1;
  while (attemptsOfFruitlessPoll(budget) > 0) {
    ++polls;
    ASSERT_LT(polls, 10);
  }
  EXPECT_EQ(attemptsOfFruitlessPoll(budget), 0);
}

}  // namespace
}  // namespace http
