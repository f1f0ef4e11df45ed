// SPDX-License-Identifier: Apache-2.0
#pragma once
// What one loop's connections hold from the memory budget: the loop's spares,
// and its connections' allowances, reserved in the budget in steps.

#include <cstddef>
#include <cstdint>
#include <functional>

#include "http/memory/limits.hpp"
#include "http/memory/memory_budget.hpp"
#include "http/memory/pools.hpp"

namespace http {

// One loop's share of the memory: its spares and its connections'
// allowances, reserved in the shared budget.
class LoopMemory {
 public:
  explicit LoopMemory(MemoryBudget& budget) : budget_(budget), pools_(budget.limit()) {}
  ~LoopMemory() { end(); }
  LoopMemory(const LoopMemory&) = delete;
  LoopMemory& operator=(const LoopMemory&) = delete;

  MemoryBudget& budget() { return budget_; }
  Pools& pools() { return pools_; }
  const MemoryBudget& budget() const { return budget_; }
  const Pools& pools() const { return pools_; }

  // A connection's allowance in use went from `before` to `now` bytes. What
  // the connections and spares hold is reserved in the budget in steps of
  // allowanceStep, so that most changes touch no shared counter.
  void allowanceChanged(std::size_t before, std::size_t now) {
    allowances_ += now - before;
    reserve();
  }
  // Brings the reservation to what is held now (after the spares changed).
  void reserve();
  // Gives the reservation back for good: connections that end after this
  // reserve nothing any more.
  void end();

  // Large blocks let go of by the loop's connections are freed on another
  // thread, so that the loop does not wait for the process's mapping lock:
  // the job returned frees them there. They stay counted in the budget until
  // then, though the connections that held them count them no more.
  std::function<void()> handOverLeftovers();
  // Whether trimming would give memory back to the system: spares to trim,
  // or blocks freed elsewhere into the heap, which only a trim gives back
  // (any loop's trim covers the whole heap).
  bool worthTrimming() const;
  // Trims the spares and the heap.
  void trim();

 private:
  MemoryBudget& budget_;
  Pools pools_;
  std::size_t allowances_ = 0;  // connections' allowances in use
  std::size_t reserved_ = 0;    // allowances and spares reserved in the budget
  bool ended_ = false;
  std::uint64_t trimmedAfter_ = 0;  // the batches freed elsewhere when this loop last trimmed
};

}  // namespace http
