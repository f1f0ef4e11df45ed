// SPDX-License-Identifier: Apache-2.0
// The threads that carry out large requests off the event loops.
#include "http/loop/work_pool.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <utility>

namespace http {

WorkPool::WorkPool(std::size_t threads, bool lowered) : lowered_(lowered) {
  if (threads == 0) threads = 1;
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

WorkPool::~WorkPool() {
  {
    std::lock_guard lock(lock_);
    stopping_ = true;
    jobs_.clear();
  }
  wake_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

void WorkPool::run(Job job) {
  {
    std::lock_guard lock(lock_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void WorkPool::work() {
  // On Linux a thread's nice value is its own; a failure leaves it as it is.
  if (lowered_) ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), lowerPriority);
  for (;;) {
    Job job;
    {
      std::unique_lock lock(lock_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

}  // namespace http
