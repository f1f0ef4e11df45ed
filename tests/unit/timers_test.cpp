// SPDX-License-Identifier: Apache-2.0
// A loop's timers: whatever the order in which timers are armed, moved and
// cancelled, each expires once, at its last deadline, in deadline order.
#include "http/loop/timers.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <vector>

namespace http {
namespace {

using Clock = TimerHeap::Clock;
using std::chrono::milliseconds;

struct Recorder final : Task {
  explicit Recorder(std::vector<int>& log, int id) : log_(log), id_(id) {}
  void expired() override { log_.push_back(id_); }
  std::vector<int>& log_;
  const int id_;
};

TEST(TimerHeapTest, ExpiresEachTimerOnceAtItsLastDeadlineInOrder) {
  std::mt19937 random(7);
  constexpr int count = 64;
  std::vector<int> log;
  std::vector<std::unique_ptr<Recorder>> tasks;
  std::vector<std::unique_ptr<Timer>> timers;
  for (int i = 0; i < count; ++i) {
    tasks.push_back(std::make_unique<Recorder>(log, i));
    timers.push_back(std::make_unique<Timer>(tasks.back().get()));
  }
  TimerHeap heap;
  const Clock::time_point start{};
  std::map<int, Clock::time_point> due;  // what each armed timer should do
  for (int step = 0; step < 2000; ++step) {
    const int i = static_cast<int>(random() % count);
    if (random() % 4 == 0) {
      heap.cancel(*timers[i]);
      due.erase(i);
    } else {
      const Clock::time_point at = start + milliseconds(random() % 1000);
      heap.arm(*timers[i], at);
      due[i] = at;
    }
    ASSERT_EQ(timers[i]->armed(), due.count(i) == 1);
  }
  std::multimap<Clock::time_point, int> expected;
  for (const auto& [i, at] : due) expected.emplace(at, i);
  ASSERT_EQ(heap.nearest(), expected.begin()->first);
  EXPECT_EQ(heap.waitMs(start),
            static_cast<int>((expected.begin()->first - start) / milliseconds(1)));

  // Half way, then the rest: nothing due later expires early.
  heap.expire(start + milliseconds(499));
  std::size_t early = 0;
  for (const auto& [at, i] : expected) early += at <= start + milliseconds(499);
  ASSERT_EQ(log.size(), early);
  heap.expire(start + milliseconds(1000));
  ASSERT_EQ(log.size(), expected.size());
  EXPECT_TRUE(heap.empty());
  EXPECT_EQ(heap.waitMs(start), -1);
  auto logged = log.begin();
  for (const auto& [at, i] : expected) {
    EXPECT_EQ(due[*logged], at) << "timer " << *logged << " expired out of order";
    ++logged;
  }
  for (const auto& timer : timers) EXPECT_FALSE(timer->armed());
}

// A timer armed again from its own expiry waits for the next round.
TEST(TimerHeapTest, ATimerArmedFromItsExpiryWaitsForTheNextCall) {
  struct Again final : Task {
    TimerHeap* heap = nullptr;
    Timer* timer = nullptr;
    int expiries = 0;
    void expired() override {
      ++expiries;
      heap->arm(*timer, Clock::time_point{} + milliseconds(20));
    }
  } again;
  Timer timer(&again);
  TimerHeap heap;
  again.heap = &heap;
  again.timer = &timer;
  heap.arm(timer, Clock::time_point{} + milliseconds(10));
  heap.expire(Clock::time_point{} + milliseconds(15));
  EXPECT_EQ(again.expiries, 1);
  EXPECT_TRUE(timer.armed());
  EXPECT_EQ(heap.waitMs(Clock::time_point{} + milliseconds(15)), 5);
}

}  // namespace
}  // namespace http
