// SPDX-License-Identifier: Apache-2.0
#pragma once
// How long a thread polls for its next event before it sleeps.

#include <sched.h>

#include <array>
#include <chrono>
#include <cstddef>

namespace http {

// Falling asleep and being woken costs the sleeping thread CPU time; polling
// costs the time polled. A poll that finds the event saves a sleep, and one
// that finds nothing is paid on top of the sleep that follows. So a waiting
// thread polls only as long as its own recent waits say that pays:
//
// - every so often it times how much CPU time a sleep costs it, counting the
//   short sleeps (what polling would replace: on a virtual machine a long
//   sleep is charged far more than a short one);
// - for each of a few polling times it keeps how often polling that long
//   found the event, and how long such a poll lasted on average;
// - it polls for the time whose savings (share found × a sleep's cost) exceed
//   its cost (time polled) by the most, and not at all when none does.
//
// Only waits that polled at least as long as a polling time tell what that
// time would have found, so now and then a wait polls longer: while nothing
// pays, for the longest time that could (twice a sleep's cost at most), ever
// more rarely, down to one wait in `rarestProbe`; while some time pays, for
// up to twice that time.
class SpinBudget {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration longest = std::chrono::microseconds(50);
  static constexpr std::size_t rarestProbe = 256;

  // The CPU time the calling thread has used; the real one unless a test
  // stands in its own.
  using ThreadClock = Clock::duration (*)();
  ThreadClock threadClock_;
  explicit SpinBudget(ThreadClock threadClock = &threadTime) : threadClock_(threadClock) {}

  // Waits for the next event: calls `attempt` (true once it found one) until
  // it does or the polling time is over, and otherwise calls `sleep`, which
  // returns when there is one.
  template <typename Attempt, typename Sleep>
  void wait(Attempt attempt, Sleep sleep) {
    const Clock::duration window = begin();
    if (window > Clock::duration::zero()) {
      const Clock::time_point start = Clock::now();
      const Clock::time_point until = start + window;
      for (bool first = true;; first = false) {
        const bool found = attempt();
        const Clock::time_point now = Clock::now();
        if (found) {
          // An event that was there at once would not have cost a sleep.
          if (!first) polled(window, now - start, true);
          return;
        }
        if (now >= until) {
          polled(window, now - start, false);
          break;
        }
        // Any other thread that is ready to run on this core goes first.
        ::sched_yield();
      }
    }
    if (!timeThisSleep()) {
      sleep();
      return;
    }
    const Clock::duration before = threadClock_();
    const Clock::time_point asleep = Clock::now();
    sleep();
    const Clock::time_point awake = Clock::now();
    slept(threadClock_() - before, awake - asleep);
  }

  // How long the next wait polls unless it probes (zero: it sleeps at once).
  Clock::duration window() const { return windows[chosen_]; }
  // What a sleep is taken to cost (zero until one was timed).
  Clock::duration sleepCost() const;

 private:
  // The polling times weighed; the first, none, is where every thread starts.
  static constexpr std::size_t windowCount = 13;
  static const std::array<Clock::duration, windowCount> windows;

  struct Outcome {
    bool seen = false;
    double found = 0;  // share of polls this long that found the event
    double spent = 0;  // nanoseconds such a poll lasted, on average
  };

  Clock::duration begin();
  void polled(Clock::duration window, Clock::duration elapsed, bool found);
  bool timeThisSleep();
  void slept(Clock::duration cost, Clock::duration lasted);
  void choose();
  static Clock::duration threadTime();

  std::array<Outcome, windowCount> outcomes_{};
  double sleepCost_ = 0;  // nanoseconds of CPU time per short sleep, on average
  bool shortSleepTimed_ = false;
  std::size_t sleepsTimed_ = 0;
  std::size_t sleepsSinceTimed_ = 0;
  std::size_t chosen_ = 0;  // index into `windows`
  std::size_t probeEvery_ = 1;
  std::size_t sinceProbe_ = 0;
};

}  // namespace http
