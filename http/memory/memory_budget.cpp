// SPDX-License-Identifier: Apache-2.0
// The memory budget: taking and giving back bytes, the holders waiting for
// them in the order they are served, and its size from physical memory and
// the control group's limit (system/cgroup.hpp).
#include "http/memory/memory_budget.hpp"

#include <unistd.h>

#include <algorithm>
#include <vector>

#include "http/system/cgroup.hpp"

namespace http {

// With `starting`, a newcomer is refused while any holder waits, even if its bytes would fit, so
// it cannot overtake the line.
bool MemoryBudget::tryTake(std::size_t bytes, bool starting) {
  if (starting && holdersWaiting_.load(std::memory_order_relaxed) > 0) return false;
  return takeIfFits(bytes);
}

bool MemoryBudget::takeIfFits(std::size_t bytes) {
  std::size_t used = used_.load(std::memory_order_relaxed);
  do {
    // The allowances are read again on each try, as a failed exchange reloads only `used`.
    const std::size_t held = used + allowances_.load(std::memory_order_relaxed);
    // The min keeps the subtraction from wrapping once more is held than the limit: with limit
    // 100, used 70 and allowances 40, the room is 0, not a huge number.
    if (bytes > limit_ - std::min(held, limit_)) return false;
  } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
  notePeak(used + bytes);
  lastGrant_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  return true;
}

// A holder of nothing is ranked by when it began to wait, whatever `heldSince` says. The line
// stores this object's address, so it must stay in place until its destructor takes it out.
MemoryBudget::HolderWaiting::HolderWaiting(MemoryBudget& budget, Clock::time_point since,
                                           std::size_t held,
                                           std::optional<Clock::time_point> heldSince,
                                           std::size_t comesTo)
    : budget_(budget),
      since_(since),
      heldSince_(held > 0 ? heldSince.value_or(since) : since),
      held_(held),
      comesTo_(std::max(held, comesTo)) {
  // The line is kept in its order, so that the first in line is at its front.
  std::lock_guard lock(budget_.holdersLock_);
  auto& holders = budget_.holders_;
  holders.insert(std::upper_bound(
                     holders.begin(), holders.end(), this,
                     [](const HolderWaiting* a, const HolderWaiting* b) { return a->before(*b); }),
                 this);
  ++budget_.holdersWaiting_;
}

MemoryBudget::HolderWaiting::~HolderWaiting() {
  std::lock_guard lock(budget_.holdersLock_);
  std::erase(budget_.holders_, this);
  --budget_.holdersWaiting_;
}

// The order in which waiting holders are served: the one that comes to hold
// least first; among equals the one that took memory first, then the one
// that began to wait first.
bool MemoryBudget::HolderWaiting::before(const HolderWaiting& other) const {
  if (comesTo_ != other.comesTo_) return comesTo_ < other.comesTo_;
  if (heldSince_ != other.heldSince_) return heldSince_ < other.heldSince_;
  return since_ < other.since_;
}

// The line is never empty here, as this holder is in it. One that ties with the front counts as
// first too.
bool MemoryBudget::HolderWaiting::first() const {
  std::lock_guard lock(budget_.holdersLock_);
  return !budget_.holders_.front()->before(*this);
}

// Picks the holder that has had memory longest, leaving out the front of the line, which is served
// next. With memory held since 10, 20 and 30 and the front being the one since 10, the one since
// 20 gives way. On equal times neither does.
bool MemoryBudget::HolderWaiting::givesWayFirst() const {
  std::lock_guard lock(budget_.holdersLock_);
  const HolderWaiting* firstInLine = budget_.holders_.front();
  if (!firstInLine->before(*this)) return false;
  for (const HolderWaiting* other : budget_.holders_) {
    if (other != firstInLine && other != this && other->held_ > 0 &&
        other->heldSince_ <= heldSince_) {
      return false;
    }
  }
  return held_ > 0;
}

// A holder further back gets nothing, even when its few bytes would fit.
bool MemoryBudget::HolderWaiting::tryTake(std::size_t bytes) {
  return first() && budget_.takeIfFits(bytes);
}

// No limit is checked, so the count may pass it; takeIfFits() then finds no room and isShort() is
// true.
void MemoryBudget::force(std::size_t bytes) {
  notePeak(used_.fetch_add(bytes, std::memory_order_relaxed) + bytes);
}

// `bytes` must have been counted before, or the unsigned count wraps.
void MemoryBudget::give(std::size_t bytes) {
  used_.fetch_sub(bytes, std::memory_order_relaxed);
}

bool MemoryBudget::grantedSince(Clock::time_point since) const {
  return lastGrant_.load(std::memory_order_relaxed) >= since.time_since_epoch().count();
}

void MemoryBudget::notePeak(std::size_t now) {
  std::size_t peak = peak_.load(std::memory_order_relaxed);
  // A failed exchange reloads `peak`, so the loop ends once another thread has noted a higher one.
  while (now > peak && !peak_.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

void MemoryBudget::reportWaiting(Clock::time_point waitingSince, Clock::time_point now) {
  if (now - waitingSince < shortAfter) return;
  Clock::rep until = (now + shortFor).time_since_epoch().count();
  Clock::rep seen = shortUntil_.load(std::memory_order_relaxed);
  // The end of the shortage only moves later: a report at 60 ms of a wait begun at 0 sets it to
  // 260 ms, and an earlier end leaves that alone.
  while (until > seen && !shortUntil_.compare_exchange_weak(seen, until)) {
  }
}

bool MemoryBudget::isShort(Clock::time_point now) const {
  return now.time_since_epoch().count() < shortUntil_.load(std::memory_order_relaxed) ||
         used() + allowances() > limit_;
}

std::uint64_t availableMemory() {
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long pageSize = ::sysconf(_SC_PAGE_SIZE);
  // An unknown size becomes the maximum, so that the control group's limit alone decides.
  std::uint64_t memory = pages > 0 && pageSize > 0 ? static_cast<std::uint64_t>(pages) *
                                                         static_cast<std::uint64_t>(pageSize)
                                                   : UINT64_MAX;
  if (const std::optional<std::uint64_t> limit = cgroupMemoryLimit()) {
    memory = std::min(memory, *limit);
  }
  return memory;
}

std::size_t defaultMemoryBudget() {
  const std::uint64_t share = availableMemory() / budgetShareOfMemory;
  return static_cast<std::size_t>(std::min<std::uint64_t>(share, SIZE_MAX));
}

}  // namespace http
