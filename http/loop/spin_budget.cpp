// SPDX-License-Identifier: Apache-2.0
// The spin budget's bookkeeping: the averages of poll outcomes and of the
// cost of a sleep, and the decision how long to poll.
#include "http/loop/spin_budget.hpp"

#include <time.h>

#include <algorithm>

namespace http {

namespace {

using std::chrono::microseconds;
using std::chrono::nanoseconds;

// Weight of the latest outcome in a polling time's averages: polls that
// every wait makes move them slowly, the rarer probes faster.
constexpr double everyWaitWeight = 1.0 / 16;
constexpr double probeWeight = 1.0 / 4;
// Weight of the latest timed sleep in the average cost of a sleep.
constexpr double sleepWeight = 1.0 / 8;
// The first sleeps are all timed; after them, one in `timedSleepEvery`.
constexpr std::size_t firstTimedSleeps = 8;
constexpr std::size_t timedSleepEvery = 16;
// Sleeps up to this long are the ones polling could have replaced.
constexpr SpinBudget::Clock::duration shortSleep = 2 * SpinBudget::longest;
// Waits between probes while some polling time pays.
constexpr std::size_t probeEveryWhilePaying = 32;

double inNanoseconds(SpinBudget::Clock::duration d) {
  return static_cast<double>(std::chrono::duration_cast<nanoseconds>(d).count());
}

}  // namespace

const std::array<SpinBudget::Clock::duration, SpinBudget::windowCount> SpinBudget::windows = {
    nanoseconds(0),   microseconds(1),  nanoseconds(1500),  microseconds(2),  microseconds(3),
    microseconds(4),  microseconds(6),  microseconds(8),    microseconds(12), microseconds(16),
    microseconds(24), microseconds(32), SpinBudget::longest};

SpinBudget::Clock::duration SpinBudget::sleepCost() const {
  return std::chrono::duration_cast<Clock::duration>(
      nanoseconds(static_cast<long long>(sleepCost_)));
}

SpinBudget::Clock::duration SpinBudget::begin() {
  if (sleepCost_ <= 0 || ++sinceProbe_ < probeEvery_) return windows[chosen_];
  sinceProbe_ = 0;
  // A poll longer than two sleeps never pays: from the first sleep's cost
  // on, each moment polled saves less than it costs.
  std::size_t reach = 0;
  while (reach + 1 < windowCount && inNanoseconds(windows[reach + 1]) <= 2 * sleepCost_) ++reach;
  if (chosen_ == 0) return windows[reach];
  const double twice = 2 * inNanoseconds(windows[chosen_]);
  std::size_t probe = chosen_;
  while (probe < reach && inNanoseconds(windows[probe + 1]) <= twice) ++probe;
  return windows[probe];
}

void SpinBudget::polled(Clock::duration window, Clock::duration elapsed, bool found) {
  const bool probe = window != windows[chosen_];
  const double weight = probe ? probeWeight : everyWaitWeight;
  // An attempt that returned late (the thread lost its core) found its event
  // within the polling time at the latest.
  const double lasted = std::min(inNanoseconds(elapsed), inNanoseconds(window));
  for (std::size_t i = 1; i < windowCount && windows[i] <= window; ++i) {
    const double length = inNanoseconds(windows[i]);
    const bool foundInTime = found && lasted <= length;
    const double spent = foundInTime ? lasted : length;
    Outcome& outcome = outcomes_[i];
    if (!outcome.seen) {
      outcome = {true, foundInTime ? 1.0 : 0.0, spent};
    } else {
      outcome.found += ((foundInTime ? 1.0 : 0.0) - outcome.found) * weight;
      outcome.spent += (spent - outcome.spent) * weight;
    }
  }
  choose();
  if (probe) probeEvery_ = chosen_ ? probeEveryWhilePaying : std::min(2 * probeEvery_, rarestProbe);
}

bool SpinBudget::timeThisSleep() {
  if (sleepsTimed_ < firstTimedSleeps) return true;
  if (++sleepsSinceTimed_ < timedSleepEvery) return false;
  sleepsSinceTimed_ = 0;
  return true;
}

void SpinBudget::slept(Clock::duration cost, Clock::duration lasted) {
  // Until a short sleep was timed, any sleep stands in for one.
  const bool isShort = lasted <= shortSleep;
  ++sleepsTimed_;
  if (!isShort && shortSleepTimed_) return;
  const double nanos = inNanoseconds(cost);
  if (isShort && !shortSleepTimed_) {
    shortSleepTimed_ = true;
    sleepCost_ = nanos;
  } else {
    sleepCost_ = sleepsTimed_ == 1 ? nanos : sleepCost_ + (nanos - sleepCost_) * sleepWeight;
  }
  choose();
}

void SpinBudget::choose() {
  // Polling for a time saves a sleep when it finds the event and costs the
  // time it lasts: the best time is the one that saves most, net.
  chosen_ = 0;
  double best = 0;
  for (std::size_t i = 1; i < windowCount && inNanoseconds(windows[i]) <= 2 * sleepCost_; ++i) {
    const Outcome& outcome = outcomes_[i];
    if (!outcome.seen) continue;
    const double saved = outcome.found * sleepCost_ - outcome.spent;
    if (saved > best) {
      best = saved;
      chosen_ = i;
    }
  }
}

SpinBudget::Clock::duration SpinBudget::threadTime() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(now.tv_sec) +
                                                     nanoseconds(now.tv_nsec));
}

}  // namespace http
