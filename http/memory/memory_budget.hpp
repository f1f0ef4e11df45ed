// SPDX-License-Identifier: Apache-2.0
#pragma once
// The process-wide budget for the memory that requests hold.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/memory/limits.hpp"

namespace http {

// Counts the bytes that connections hold for their requests beyond their
// small allowances: grown heads, bodies, answers waiting to be sent. Growth
// is taken before the memory is allocated and fails when the budget is used
// up; the connection then waits until memory comes back. Memory that is
// already held (an answer just built) is charged whatever the budget says.
// The allowances themselves (read buffers, workspaces within their sizes,
// spares) are counted apart: they are never refused, but growth fits only in
// what they leave.
//
// Shared by every loop thread: the count is one atomic, waiting is polled.
class MemoryBudget {
 public:
  using Clock = std::chrono::steady_clock;

  explicit MemoryBudget(std::size_t limit) : limit_(limit) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // Takes `bytes` if they fit in what is left; false when they do not. A
  // request that holds nothing yet (`starting`) takes nothing while requests
  // that hold some wait for more: those under way finish first.
  bool tryTake(std::size_t bytes, bool starting = false);
  // Charges `bytes` already held, beyond the limit if need be.
  void force(std::size_t bytes);
  void give(std::size_t bytes);

  // The allowances that loops hold for their connections and spares: never
  // refused nor waited for, but what they hold is not there for growth.
  void holdAllowances(std::size_t bytes) {
    allowances_.fetch_add(bytes, std::memory_order_relaxed);
  }
  void releaseAllowances(std::size_t bytes) {
    allowances_.fetch_sub(bytes, std::memory_order_relaxed);
  }
  std::size_t allowances() const { return allowances_.load(std::memory_order_relaxed); }
  // The allowances hold more than crowdedShare of the budget (thousands of
  // connections, each keeping part of a request): a request kept in a read
  // buffer then counts as charged, so that growth keeps room and a holder
  // whose peer has gone silent may be ended.
  bool crowded() const {
    return static_cast<double>(allowances()) > crowdedShare * static_cast<double>(limit_);
  }

  // Large blocks handed to another thread to be freed, from the hand-off
  // until they are: the heap is worth trimming while any are on their way,
  // and once more after each batch is gone.
  void freeingElsewhere(std::size_t bytes) { freeing_.fetch_add(bytes, std::memory_order_relaxed); }
  void freedElsewhere(std::size_t bytes) {
    freeing_.fetch_sub(bytes, std::memory_order_relaxed);
    freedBatches_.fetch_add(1, std::memory_order_relaxed);
  }
  std::size_t freeing() const { return freeing_.load(std::memory_order_relaxed); }
  std::uint64_t freedBatches() const { return freedBatches_.load(std::memory_order_relaxed); }

  std::size_t limit() const { return limit_; }
  std::size_t used() const { return used_.load(std::memory_order_relaxed); }
  // The most that was ever in use.
  std::size_t peak() const { return peak_.load(std::memory_order_relaxed); }

  // A connection that could not take what it needs says so while it waits;
  // once any has waited for `shortAfter`, the budget counts as short until
  // `shortFor` after the last such report, and holders that stall may be
  // ended. It is short as well while what is charged and the allowances
  // together are beyond the limit.
  void reportWaiting(Clock::time_point waitingSince, Clock::time_point now);
  bool isShort(Clock::time_point now) const;
  // Whether any take succeeded at `since` or later.
  bool grantedSince(Clock::time_point since) const;

  // A request that holds `held` bytes of budget waits for more, while the
  // object lives. Such requests are served smallest first: the one that comes
  // to hold least once it has what it announced (`comesTo`, at least `held`)
  // goes first, so that an honest 1 MiB form is not kept behind 10 MiB ones,
  // however many of them keep coming. Among equals, the one that took memory
  // first goes first (then the one that began to wait first): memory gathers
  // in requests that can finish rather than spreading thin over all of them.
  // When none gets any memory for a while (they all wait for each other), the
  // one behind the first in line that has held memory longest gives way: one
  // that has just come, as an honest request does during an attack, is
  // spared while those stalled long ago are ended.
  class HolderWaiting {
   public:
    // `since`: when this wait began; `heldSince`: when the holder first took
    // memory for what it does now (its request), by default, and whenever
    // it holds nothing, `since`.
    HolderWaiting(MemoryBudget& budget, Clock::time_point since, std::size_t held,
                  std::optional<Clock::time_point> heldSince = {}, std::size_t comesTo = 0);
    ~HolderWaiting();
    HolderWaiting(const HolderWaiting&) = delete;
    HolderWaiting& operator=(const HolderWaiting&) = delete;

    // Whether no waiting holder goes before this one: it is served first.
    bool first() const;
    // Takes `bytes` if they fit and this one is first.
    bool tryTake(std::size_t bytes);
    // Whether this one holds memory, is not first in line, and has held it
    // longest of the others that hold any: a request that has just come is
    // spared, however many waits its growth has taken, and one that holds
    // nothing, however long it has waited, keeps nobody from giving way.
    bool givesWayFirst() const;

   private:
    MemoryBudget& budget_;
    const Clock::time_point since_;
    const Clock::time_point heldSince_;
    const std::size_t held_;
    const std::size_t comesTo_;  // what the request holds once it has what it announced

    bool before(const HolderWaiting& other) const;
  };

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
  std::atomic<std::size_t> allowances_{0};
  std::atomic<std::size_t> freeing_{0};
  std::atomic<std::uint64_t> freedBatches_{0};
  std::atomic<std::size_t> peak_{0};
  std::atomic<int> holdersWaiting_{0};
  std::mutex holdersLock_;
  // Waiting holders in the order they are served; guarded by holdersLock_.
  std::vector<const HolderWaiting*> holders_;

  bool takeIfFits(std::size_t bytes);
  // Clock ticks until which the budget counts as short.
  std::atomic<Clock::rep> shortUntil_{0};
  // Clock ticks of the last take that succeeded.
  std::atomic<Clock::rep> lastGrant_{0};

  void notePeak(std::size_t now);
};

// The memory this process may use: the smaller of physical memory and the
// memory limit of its control group (v2 memory.max, v1 memory.limit_in_bytes).
std::uint64_t availableMemory();

// The budget the service runs with: availableMemory() / budgetShareOfMemory.
std::size_t defaultMemoryBudget();

}  // namespace http
