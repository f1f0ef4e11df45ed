// SPDX-License-Identifier: Apache-2.0
#pragma once
// A few threads of lower priority that carry out the long part of large
// requests, so that the event loops go on serving everyone else meanwhile.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace http {

class WorkPool {
 public:
  using Job = std::function<void()>;

  // Starts `threads` threads (at least one) at a lower scheduling priority.
  // With `lowered`, at lowerPriority; else at the loops' own.
  explicit WorkPool(std::size_t threads, bool lowered = true);
  // Finishes the jobs under way, drops those not begun, and joins the threads.
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // Runs `job` on one of the threads, in the order jobs were given.
  void run(Job job);

  // How many threads a server with `loops` event loops runs: a third as
  // many, at least two, so that one long job never waits for another.
  static std::size_t threadsFor(std::size_t loops) { return loops / 3 > 2 ? loops / 3 : 2; }

  // How much lower than the loops' the threads' priority is (a nice value).
  static constexpr int lowerPriority = 10;

 private:
  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;   // guarded by lock_
  bool stopping_ = false;  // guarded by lock_
  std::vector<std::thread> threads_;
  const bool lowered_;

  void work();
};

}  // namespace http
