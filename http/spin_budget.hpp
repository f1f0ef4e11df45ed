#pragma once
// How long a thread polls for its next event before it sleeps.

#include <sched.h>

#include <chrono>

namespace http {

// Falling asleep and being woken costs more than serving a request, and on a
// virtual machine the wake-up can lag far behind the event. So while events
// come soon after each other, a waiting thread first polls for a short while,
// letting any other thread that is ready to run on its core go first between
// attempts. Polling that finds nothing halves the time polled next; a wait
// that ends within the longest polling time restores it. A thread whose
// events are further apart than that never polls.
class SpinBudget {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration longest = std::chrono::microseconds(50);
  static constexpr Clock::duration shortest = std::chrono::microseconds(3);

  // Waits for the next event: calls `attempt` (true once it found one) until
  // it does or the polling time is over, and otherwise calls `sleep`, which
  // returns when there is one.
  template <typename Attempt, typename Sleep>
  void wait(Attempt attempt, Sleep sleep) {
    const Clock::time_point start = Clock::now();
    if (spin_ > Clock::duration::zero()) {
      const Clock::time_point until = start + spin_;
      do {
        if (attempt()) return;
        ::sched_yield();
      } while (Clock::now() < until);
      spin_ /= 2;
      if (spin_ < shortest) spin_ = Clock::duration::zero();
    }
    sleep();
    if (Clock::now() - start < longest) spin_ = longest;
  }

 private:
  Clock::duration spin_{};
};

}  // namespace http
