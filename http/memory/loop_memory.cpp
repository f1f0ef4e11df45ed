// SPDX-License-Identifier: Apache-2.0
// Reserving a loop's allowances and spares in the memory budget.
#include "http/memory/loop_memory.hpp"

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

}  // namespace http
