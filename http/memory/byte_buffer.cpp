// SPDX-License-Identifier: Apache-2.0
// Moving and growing a read buffer; a large one is a kept mapping.
#include "http/memory/byte_buffer.hpp"

#include <algorithm>
#include <cstring>

namespace http {

namespace {

// Memory for `n` bytes with room for `room` (n or more).
std::unique_ptr<char[], BlockRelease> bufferBytes(std::size_t n, std::size_t room) {
  room = room > n && LargeBlocks::mayReserve() ? room : n;
  if (room >= largeBlockFrom) return {LargeBlocks::take(room), BlockRelease(room)};
  return std::make_unique_for_overwrite<char[]>(n);
}

}  // namespace

void ByteBuffer::consume(std::size_t n) {
  begin += n;
  if (begin == end) begin = end = 0;
}

void ByteBuffer::reserveTail(std::size_t n, std::size_t expected) {
  if (capacity - end >= n) return;
  const std::size_t used = end - begin;
  if (data && capacity - used >= n && begin > 0) {
    std::memmove(data.get(), data.get() + begin, used);
  } else if (const std::size_t grown = std::max(used + n, readBufferBytes);
             data && LargeBlocks::growsInPlace(grown, reserved())) {
    if (begin > 0) std::memmove(data.get(), data.get() + begin, used);
    capacity = grown;
  } else {
    auto bigger = bufferBytes(grown, expected);
    if (used) std::memcpy(bigger.get(), data.get() + begin, used);
    data = std::move(bigger);
    capacity = grown;
    written = used;
  }
  begin = 0;
  end = used;
}

void ByteBuffer::allocate(std::size_t n) {
  data = bufferBytes(n, n);
  capacity = n;
  begin = end = written = 0;
}

}  // namespace http
