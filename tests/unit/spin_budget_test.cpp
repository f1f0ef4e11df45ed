#include "http/spin_budget.hpp"

#include <gtest/gtest.h>

namespace http {
namespace {

using Clock = SpinBudget::Clock;

// A sleep that ends at once: the next event came right after the last.
void wakeAtOnce() {}

// A sleep that outlasts the longest polling time: events are far apart.
void wakeLate() {
  const Clock::time_point until = Clock::now() + 2 * SpinBudget::longest;
  while (Clock::now() < until) {
  }
}

// Counts the attempts of one wait in which polling never finds anything.
template <typename Sleep>
int attemptsOfFruitlessWait(SpinBudget& budget, Sleep sleep) {
  int attempts = 0;
  budget.wait(
      [&] {
        ++attempts;
        return false;
      },
      sleep);
  return attempts;
}

TEST(SpinBudgetTest, ThreadThatWasNeverWokenSoonDoesNotPoll) {
  SpinBudget budget;
  EXPECT_EQ(attemptsOfFruitlessWait(budget, wakeAtOnce), 0);
}

TEST(SpinBudgetTest, PollsAfterAQuickWakeUpAndStopsAtWhatItFound) {
  SpinBudget budget;
  // A wait counts as quick when it ends within the longest polling time, and
  // three attempts must fit in the polling time; a thread descheduled here
  // (a loaded machine) could miss either, so allow a few tries.
  int attempts = 0;
  bool slept = true;
  for (int i = 0; i < 100 && (attempts != 3 || slept); ++i) {
    (void)attemptsOfFruitlessWait(budget, wakeAtOnce);
    attempts = 0;
    slept = false;
    budget.wait([&] { return ++attempts == 3; }, [&] { slept = true; });
  }
  EXPECT_EQ(attempts, 3);
  EXPECT_FALSE(slept);
}

TEST(SpinBudgetTest, PollingThatKeepsFindingNothingStops) {
  SpinBudget budget;
  int first = 0;
  for (int i = 0; i < 100 && first == 0; ++i) {
    (void)attemptsOfFruitlessWait(budget, wakeAtOnce);
    first = attemptsOfFruitlessWait(budget, wakeLate);
  }
  ASSERT_GT(first, 0);
  // Each fruitless poll halves the time; from the longest it reaches the
  // shortest within a handful of waits, and then no attempt is made at all.
  int waits = 1;
  while (attemptsOfFruitlessWait(budget, wakeLate) > 0) {
    ++waits;
    ASSERT_LT(waits, 10);
  }
  EXPECT_EQ(attemptsOfFruitlessWait(budget, wakeLate), 0);
}

}  // namespace
}  // namespace http
