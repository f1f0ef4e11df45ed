// SPDX-License-Identifier: Apache-2.0
#pragma once
// The rules every thread that accepts from the listening socket shares: one
// retry delay after temporary failures, one log line per delay, and the one
// permanent failure that ends serving.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace http {

class AcceptGate {
 public:
  using Clock = std::chrono::steady_clock;
  using Log = std::function<void(std::string_view)>;

  // The first delay after a temporary failure, and the cap of its doubling.
  static constexpr auto firstDelay = std::chrono::milliseconds(5);
  static constexpr auto maxDelay = std::chrono::seconds(1);

  // Lines go to `log`, the process log by default.
  explicit AcceptGate(Log log = {});

  // Accepting is paused until resumesAt(): nobody accepts before then.
  bool paused(Clock::time_point now) const {
    return now.time_since_epoch().count() < resumeAt_.load(std::memory_order_acquire);
  }
  Clock::time_point resumesAt() const {
    return Clock::time_point(Clock::duration(resumeAt_.load(std::memory_order_acquire)));
  }

  // A connection was taken: the next failure starts from the first delay.
  void succeeded() {
    if (delayed_.load(std::memory_order_relaxed)) reset();
  }

  // Accept failed with `error` (an errno value other than EAGAIN and
  // ECONNABORTED), its text after `prefix`: for a while (then as
  // failedForAWhile, returning when accepting resumes) or for good (then as
  // failedForGood, returning no time).
  Clock::time_point failed(int error, std::string_view prefix, Clock::time_point now);

  // Accept failed for a while with `text` ("accept tcp ADDR: accept: ...").
  // Unless a delay that began meanwhile still runs (another thread failed
  // at the same time, on the same shortage), the delay doubles, one line
  // says so, and accepting pauses for it. Returns when accepting resumes.
  Clock::time_point failedForAWhile(std::string_view text, Clock::time_point now);

  // Accept failed for good with `text`: true for the first such failure,
  // which ends serving; after it, or after close(), nobody accepts again.
  bool failedForGood(std::string text);
  // Ends serving without a failure (the server stops).
  void close();
  bool closed() const { return closed_.load(std::memory_order_acquire); }

  // Waits until serving ends; the failure's text, or empty after close().
  std::string waitUntilClosed();

 private:
  void reset();

  Log log_;
  std::atomic<Clock::rep> resumeAt_{0};
  std::atomic<bool> delayed_{false};
  std::atomic<bool> closed_{false};
  std::mutex lock_;
  std::condition_variable closing_;
  std::chrono::milliseconds delay_{0};
  std::string failure_;
};

}  // namespace http
