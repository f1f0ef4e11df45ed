// SPDX-License-Identifier: Apache-2.0
#pragma once
// A loop's timers: one heap of deadlines, the nearest of which bounds the
// loop's wait in its poll set.

#include <chrono>
#include <cstdint>
#include <vector>

#include "http/loop/task.hpp"

namespace http {

// One deadline of a task; armed again, it moves.
struct Timer {
  using Clock = std::chrono::steady_clock;
  static constexpr std::uint32_t unarmed = UINT32_MAX;

  explicit Timer(Task* owner) : task(owner) {}
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  bool armed() const { return slot != unarmed; }

  Task* const task;
  Clock::time_point at{};
  std::uint32_t slot = unarmed;  // where it stands in the heap
};

// The deadlines of a loop's timers, nearest first.
class TimerHeap {
 public:
  using Clock = Timer::Clock;

  // Sets `timer` to expire at `at`, armed or not.
  void arm(Timer& timer, Clock::time_point at);
  void cancel(Timer& timer);
  bool empty() const { return heap_.empty(); }
  // The nearest deadline; the heap is not empty.
  Clock::time_point nearest() const { return heap_.front()->at; }
  // Milliseconds until the nearest deadline, rounded up; -1 with none.
  int waitMs(Clock::time_point now) const;
  // Unarms the timers due at `now` and calls their tasks' expired(), in the
  // order of their deadlines; a timer armed meanwhile for later than `now`
  // waits for the next call.
  void expire(Clock::time_point now);
  // Forgets every timer (the loop ends).
  void clear();

 private:
  std::vector<Timer*> heap_;  // a binary min-heap by deadline

  void place(Timer* timer, std::uint32_t slot);
  void up(std::uint32_t slot);
  void down(std::uint32_t slot);
  void removeAt(std::uint32_t slot);
};

}  // namespace http
