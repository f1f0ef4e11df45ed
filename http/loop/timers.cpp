// SPDX-License-Identifier: Apache-2.0
// The heap of a loop's timers.
#include "http/loop/timers.hpp"

namespace http {

// Keeps the heap entry and the timer's own slot in step, which lets arm() and cancel() find a
// timer without searching.
void TimerHeap::place(Timer* timer, std::uint32_t slot) {
  heap_[slot] = timer;
  timer->slot = slot;
}

// Moves later parents down into the gap and writes the timer once at the end; from slot 4 it
// compares with slot 1, then 0.
void TimerHeap::up(std::uint32_t slot) {
  Timer* timer = heap_[slot];
  while (slot > 0) {
    const std::uint32_t parent = (slot - 1) / 2;
    if (heap_[parent]->at <= timer->at) break;
    place(heap_[parent], slot);
    slot = parent;
  }
  place(timer, slot);
}

void TimerHeap::down(std::uint32_t slot) {
  Timer* timer = heap_[slot];
  const auto size = static_cast<std::uint32_t>(heap_.size());
  for (;;) {
    std::uint32_t child = 2 * slot + 1;
    if (child >= size) break;
    // The sooner child must rise, or it would end up below a later one.
    if (child + 1 < size && heap_[child + 1]->at < heap_[child]->at) ++child;
    if (timer->at <= heap_[child]->at) break;
    place(heap_[child], slot);
    slot = child;
  }
  place(timer, slot);
}

void TimerHeap::arm(Timer& timer, Clock::time_point at) {
  if (!timer.armed()) {
    timer.at = at;
    heap_.push_back(&timer);
    up(static_cast<std::uint32_t>(heap_.size() - 1));
    return;
  }
  const bool sooner = at < timer.at;
  timer.at = at;
  if (sooner) {
    up(timer.slot);
  } else {
    down(timer.slot);
  }
}

void TimerHeap::removeAt(std::uint32_t slot) {
  Timer* gone = heap_[slot];
  Timer* last = heap_.back();
  heap_.pop_back();
  gone->slot = Timer::unarmed;
  // The slot is now past the end, so nothing may be placed there.
  if (last == gone) return;
  place(last, slot);
  // The last timer may come from another branch and be sooner than its new parent; at most one of
  // the two calls moves it.
  up(slot);
  down(last->slot);
}

void TimerHeap::cancel(Timer& timer) {
  if (timer.armed()) removeAt(timer.slot);
}

int TimerHeap::waitMs(Clock::time_point now) const {
  if (heap_.empty()) return -1;
  const Clock::time_point at = nearest();
  if (at <= now) return 0;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(at - now).count();
  return left > INT32_MAX ? INT32_MAX : static_cast<int>(left);
}

void TimerHeap::expire(Clock::time_point now) {
  while (!heap_.empty() && heap_.front()->at <= now) {
    Timer* due = heap_.front();
    // Removed before the callback, so expired() can arm this timer again.
    removeAt(0);
    due->task->expired();
  }
}

void TimerHeap::clear() {
  for (Timer* timer : heap_) timer->slot = Timer::unarmed;
  heap_.clear();
}

}  // namespace http
