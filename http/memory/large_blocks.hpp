// SPDX-License-Identifier: Apache-2.0
#pragma once
// Large blocks of memory that stay mapped between uses. Giving one back drops
// its pages, so the memory goes back to the system at once, but keeps the
// mapping, so taking one again maps nothing. Mapping and unmapping take the
// process's mapping lock for writing, and a thread that touches a page of a
// fresh mapping for the first time takes it for reading: under a churn of
// large requests, loops serving small ones would wait in page faults behind
// every map and unmap. Pages of a kept mapping fault in under the lock of
// that mapping alone.

#include <cstddef>
#include <memory>

#include "http/memory/limits.hpp"

namespace http {

// The process's large blocks: taken, given back, and kept mapped between uses.
class LargeBlocks {
 public:
  // Whether room beyond what is asked for may be reserved (largeBlocksReserving).
  static bool mayReserve() { return takenBlocks() < largeBlocksReserving; }

  // The size of the mapping that serves `bytes` (at least largeBlockFrom): a power
  // of two up to 2 MiB, a multiple of 2 MiB beyond (at least largeBlockFrom).
  static std::size_t mappedSize(std::size_t bytes);
  // Whether a block of `mapped` bytes written up to `capacity` holds no more
  // resident than that: true up to 2 MiB, and beyond where the huge pages of
  // a large block end there or past them.
  static bool growsInPlace(std::size_t capacity, std::size_t mapped);
  // A block of at least `bytes`, of mappedSize(bytes); a kept one if there is
  // one of that size. Throws std::bad_alloc when the system maps none.
  static char* take(std::size_t bytes);
  // Gives back a block taken for `bytes`: its pages go back to the system,
  // and the mapping is kept unless largeBlocksKept are.
  static void give(char* block, std::size_t bytes);
  // Unmaps every kept block once no block is taken: nothing is using large
  // memory, so a mapping made afresh later costs nobody a wait.
  static void trimWhenUnused();

  // What is kept and taken now, for tests and figures.
  static std::size_t keptBlocks();
  static std::size_t takenBlocks();
};

// Frees a byte array: one from LargeBlocks when `bytes` is set, else one from
// new[]. Constructed from the default deleter, it is the latter.
struct BlockRelease {
  std::size_t bytes = 0;
  BlockRelease() = default;
  explicit BlockRelease(std::size_t taken) : bytes(taken) {}
  BlockRelease(std::default_delete<char[]>) {}  // NOLINT: converts like the default
  void operator()(char* block) const {
    if (bytes) {
      LargeBlocks::give(block, bytes);
    } else {
      delete[] block;
    }
  }
};

}  // namespace http
