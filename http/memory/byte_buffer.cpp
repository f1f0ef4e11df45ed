// Moving and growing a read buffer; a large one asks for huge pages.
#include "http/memory/byte_buffer.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace http {

namespace {

// Buffers of this size and more ask for huge pages where the system gives
// them on request: a large body then costs a few page faults, not thousands,
// and the threads that fault them in wait less for each other.
constexpr std::size_t hugePagedFrom = 4 * 1024 * 1024;
constexpr std::uintptr_t hugePageBytes = 2 * 1024 * 1024;

std::unique_ptr<char[]> bufferBytes(std::size_t n) {
  auto bytes = std::make_unique_for_overwrite<char[]>(n);
  if (n >= hugePagedFrom) {
    const auto start = reinterpret_cast<std::uintptr_t>(bytes.get());
    const std::uintptr_t from = (start + hugePageBytes - 1) & ~(hugePageBytes - 1);
    const std::uintptr_t to = (start + n) & ~(hugePageBytes - 1);
    if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
  }
  return bytes;
}

}  // namespace

void ByteBuffer::consume(std::size_t n) {
  begin += n;
  if (begin == end) begin = end = 0;
}

void ByteBuffer::reserveTail(std::size_t n) {
  if (capacity - end >= n) return;
  std::size_t used = end - begin;
  if (data && capacity - used >= n && begin > 0) {
    std::memmove(data.get(), data.get() + begin, used);
  } else {
    std::size_t grown = std::max(used + n, readBufferBytes);
    auto bigger = bufferBytes(grown);
    if (used) std::memcpy(bigger.get(), data.get() + begin, used);
    data = std::move(bigger);
    capacity = grown;
  }
  begin = 0;
  end = used;
}

}  // namespace http
