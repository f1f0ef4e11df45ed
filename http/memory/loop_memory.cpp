// SPDX-License-Identifier: Apache-2.0
// Reserving a loop's allowances and spares in the memory budget, handing
// large blocks over to be freed elsewhere, and trimming.
#include "http/memory/loop_memory.hpp"

#include <memory>
#include <utility>

namespace http {

void LoopMemory::reserve() {
  if (ended_) return;
  const std::size_t held = allowances_ + pools_.spareBytes();
  if (held <= reserved_ && held + 2 * allowanceStep > reserved_) return;
  const std::size_t wanted = (held / allowanceStep + 1) * allowanceStep;
  if (wanted > reserved_) {
    budget_.holdAllowances(wanted - reserved_);
  } else {
    budget_.releaseAllowances(reserved_ - wanted);
  }
  reserved_ = wanted;
}

void LoopMemory::end() {
  budget_.releaseAllowances(reserved_);
  reserved_ = 0;
  ended_ = true;
}

std::function<void()> LoopMemory::handOverLeftovers() {
  // Held apart before the loop reserves them no more.
  const std::size_t bytes = pools_.leftoverBytes();
  budget_.holdAllowances(bytes);
  budget_.freeingElsewhere(bytes);
  auto leftovers = std::make_shared<Leftovers>(pools_.takeLeftovers());
  reserve();
  return [leftovers = std::move(leftovers), bytes, &budget = budget_] {
    *leftovers = Leftovers{};
    budget.releaseAllowances(bytes);
    budget.freedElsewhere(bytes);
  };
}

bool LoopMemory::worthTrimming() const {
  return pools_.worthTrimming() || budget_.freeing() > 0 || budget_.freedBatches() != trimmedAfter_;
}

void LoopMemory::trim() {
  trimmedAfter_ = budget_.freedBatches();
  pools_.trim();
  reserve();
}

}  // namespace http
