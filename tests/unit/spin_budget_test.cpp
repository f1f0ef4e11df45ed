// SPDX-License-Identifier: Apache-2.0
// How long a thread polls: never without early wake-ups, only where polling
// costs less than sleeping, and following events that move.
#include "http/loop/spin_budget.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>

namespace http {
namespace {

using Clock = SpinBudget::Clock;
using std::chrono::microseconds;

// Effectively never: the event comes after the wait has gone to sleep.
constexpr Clock::duration never = std::chrono::hours(1);

// The waiting thread's CPU time as the budget sees it: the test's sleeps
// charge it exactly what they are meant to cost, whatever else the machine
// charges the thread meanwhile.
thread_local Clock::duration cpuTime{};

Clock::duration testThreadTime() {
  return cpuTime;
}

void burn(Clock::duration cost) {
  cpuTime += cost;
}

// A thread whose events come `eventAfter` after it starts to wait and whose
// sleeps cost `sleepCost`: what its waits did.
struct Waiter {
  Waiter(Clock::duration eventAfter_, Clock::duration sleepCost_)
      : eventAfter(eventAfter_), sleepCost(sleepCost_) {}

  Clock::duration eventAfter;
  Clock::duration sleepCost;
  SpinBudget budget{&testThreadTime};
  int polled = 0;             // waits that made an attempt
  int foundWhilePolling = 0;  // waits that ended without sleeping
  int attemptsAfterFound = 0;

  void wait() {
    const Clock::time_point start = Clock::now();
    bool attempted = false;
    bool found = false;
    budget.wait(
        [&] {
          attempted = true;
          if (found) ++attemptsAfterFound;
          found = Clock::now() - start >= eventAfter;
          return found;
        },
        [&] { burn(sleepCost); });
    polled += attempted;
    foundWhilePolling += found;
  }

  void waitTimes(int count) {
    polled = foundWhilePolling = 0;
    for (int i = 0; i < count; ++i) wait();
  }
};

TEST(SpinBudgetTest, ThreadThatWasNeverWokenSoonDoesNotPoll) {
  Waiter waiter{microseconds(0), microseconds(20)};
  waiter.wait();
  EXPECT_EQ(waiter.polled, 0);
}

struct Pace {
  const char* what;
  Clock::duration eventAfter;
  Clock::duration sleepCost;
  bool pays;  // whether polling for the event costs less than sleeping
};

std::ostream& operator<<(std::ostream& out, const Pace& pace) {
  return out << pace.what;
}

class SpinBudgetPaceTest : public testing::TestWithParam<Pace> {};

// After a few hundred waits at one pace, a thread either finds nearly every
// event while polling or hardly ever polls. A thread kept off its core sees
// its event later than it came, so each pace gets batches of waits for up to
// two seconds to show it.
TEST_P(SpinBudgetPaceTest, PollsOnlyWherePollingCostsLessThanSleeping) {
  const Pace& pace = GetParam();
  Waiter waiter{pace.eventAfter, pace.sleepCost};
  waiter.waitTimes(300);
  constexpr int waits = 64;
  bool expected = false;
  const Clock::time_point giveUp = Clock::now() + std::chrono::seconds(2);
  while (!expected && Clock::now() < giveUp) {
    waiter.waitTimes(waits);
    expected = pace.pays ? waiter.foundWhilePolling >= waits * 3 / 4 : waiter.polled <= 4;
  }
  EXPECT_TRUE(expected) << "of " << waits << " waits, " << waiter.polled << " polled and "
                        << waiter.foundWhilePolling << " found their event so";
  EXPECT_EQ(waiter.attemptsAfterFound, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Paces, SpinBudgetPaceTest,
    testing::Values(Pace{"EventSoonSleepDear", microseconds(2), microseconds(20), true},
                    Pace{"EventSoonSleepFree", microseconds(5), microseconds(0), false},
                    // Found by polling, but later than a sleep's cost.
                    Pace{"EventLaterThanSleepCosts", microseconds(24), microseconds(12), false},
                    Pace{"EventNeverWhilePolling", never, microseconds(20), false}),
    [](const testing::TestParamInfo<Pace>& pace) { return std::string(pace.param.what); });

// Polling stops soon once events move away, and a thread that stopped keeps
// trying now and then, so that it polls again once events come back soon.
TEST(SpinBudgetTest, FollowsEventsThatMoveAwayAndComeBack) {
  Waiter waiter{microseconds(2), microseconds(20)};
  waiter.waitTimes(300);
  ASSERT_GT(waiter.polled, 0);

  waiter.eventAfter = never;
  int waits = 0;
  do {
    waiter.waitTimes(1);
    ASSERT_LT(++waits, 100) << "still polling";
  } while (waiter.budget.window() > Clock::duration::zero());
  waiter.waitTimes(2000);
  EXPECT_LT(waiter.polled, 2000 / 16);

  waiter.eventAfter = microseconds(2);
  waits = 0;
  do {
    waiter.waitTimes(1);
    ASSERT_LT(++waits, 5000) << "never polled again";
  } while (waiter.budget.window() == Clock::duration::zero());
}

}  // namespace
}  // namespace http
