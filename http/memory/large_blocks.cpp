// SPDX-License-Identifier: Apache-2.0
// Mapping large blocks once and keeping them: sizes rounded to a few classes,
// huge pages asked for where a block is large, pages dropped when given back.
#include "http/memory/large_blocks.hpp"

#include <sys/mman.h>

#include <bit>
#include <cstdint>
#include <map>
#include <mutex>
#include <new>
#include <vector>

namespace http {

namespace {

constexpr std::size_t hugePageBytes = 2 * 1024 * 1024;
// Blocks of this size and more ask for huge pages where the system gives them
// on request: a large body then costs a few page faults, not thousands.
constexpr std::size_t hugePagedFrom = 4 * 1024 * 1024;

struct Kept {
  std::mutex lock;
  std::map<std::size_t, std::vector<char*>> free;  // by mapped size
  std::size_t keptBlocks = 0;
  std::size_t takenBlocks = 0;
};

Kept& kept() {
  static Kept* const blocks = new Kept;  // outlives every thread that gives a block back
  return *blocks;
}

// Where a block's huge pages begin and end. The first 2 MiB of a block keep
// small pages, and so does its last stretch: a block grows into its memory
// from nothing, and serves sizes down to 2 MiB short of its own, so a huge
// page there would make more resident than was written.
constexpr std::size_t hugeFrom = hugePageBytes;
std::size_t hugeTo(std::size_t mapped) {
  return mapped >= hugePagedFrom + hugePageBytes ? mapped - hugePageBytes : hugeFrom;
}

char* mapBlock(std::size_t mapped) {
  // Blocks with huge pages are aligned to them: mapped with 2 MiB to spare,
  // which is cut off.
  const bool huge = hugeTo(mapped) > hugeFrom;
  const std::size_t asked = huge ? mapped + hugePageBytes : mapped;
  void* got = ::mmap(nullptr, asked, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (got == MAP_FAILED) throw std::bad_alloc();
  auto* block = static_cast<char*>(got);
  if (huge) {
    const auto start = reinterpret_cast<std::uintptr_t>(got);
    const std::uintptr_t aligned = (start + hugePageBytes - 1) & ~(hugePageBytes - 1);
    const std::size_t before = aligned - start;
    if (before) ::munmap(got, before);
    if (hugePageBytes - before) ::munmap(block + before + mapped, hugePageBytes - before);
    block += before;
    ::madvise(block + hugeFrom, hugeTo(mapped) - hugeFrom, MADV_HUGEPAGE);
  }
  return block;
}

}  // namespace

std::size_t LargeBlocks::mappedSize(std::size_t bytes) {
  if (bytes <= largeBlockFrom) return largeBlockFrom;
  if (bytes <= hugePageBytes) return std::bit_ceil(bytes);
  return (bytes + hugePageBytes - 1) / hugePageBytes * hugePageBytes;
}

bool LargeBlocks::growsInPlace(std::size_t capacity, std::size_t mapped) {
  if (capacity > mapped || mapped < largeBlockFrom) return false;
  return capacity <= hugeFrom || capacity % hugePageBytes == 0 || capacity >= hugeTo(mapped);
}

char* LargeBlocks::take(std::size_t bytes) {
  const std::size_t mapped = mappedSize(bytes);
  Kept& k = kept();
  {
    std::lock_guard hold(k.lock);
    ++k.takenBlocks;
    auto found = k.free.find(mapped);
    if (found != k.free.end() && !found->second.empty()) {
      char* block = found->second.back();
      found->second.pop_back();
      --k.keptBlocks;
      return block;
    }
  }
  try {
    return mapBlock(mapped);
  } catch (...) {
    std::lock_guard hold(k.lock);
    --k.takenBlocks;
    throw;
  }
}

void LargeBlocks::give(char* block, std::size_t bytes) {
  const std::size_t mapped = mappedSize(bytes);
  // The pages go back now; the mapping stays, and reads as zeros until written.
  ::madvise(block, mapped, MADV_DONTNEED);
  {
    Kept& k = kept();
    std::lock_guard hold(k.lock);
    --k.takenBlocks;
    if (k.keptBlocks < largeBlocksKept) {
      k.free[mapped].push_back(block);
      ++k.keptBlocks;
      return;
    }
  }
  ::munmap(block, mapped);
}

void LargeBlocks::trimWhenUnused() {
  std::map<std::size_t, std::vector<char*>> unmapped;
  {
    Kept& k = kept();
    std::lock_guard hold(k.lock);
    if (k.takenBlocks > 0 || k.keptBlocks == 0) return;
    unmapped.swap(k.free);
    k.keptBlocks = 0;
  }
  for (auto& [mapped, blocks] : unmapped) {
    for (char* block : blocks) ::munmap(block, mapped);
  }
}

std::size_t LargeBlocks::keptBlocks() {
  std::lock_guard hold(kept().lock);
  return kept().keptBlocks;
}

std::size_t LargeBlocks::takenBlocks() {
  std::lock_guard hold(kept().lock);
  return kept().takenBlocks;
}

}  // namespace http
