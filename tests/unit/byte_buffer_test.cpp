// SPDX-License-Identifier: Apache-2.0
// A read buffer: consuming from the front, and making room behind its bytes
// by moving them to the front or growing, without losing one; large buffers
// in kept mappings, growing in place with no more resident than written.
#include "http/memory/byte_buffer.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tests/unit/filled_buffer.hpp"

namespace http {
namespace {

TEST(ByteBufferTest, ConsumingEverythingStartsAgainAtTheFront) {
  ByteBuffer buffer = filled("abcdef", 16);
  buffer.consume(2);
  EXPECT_EQ(buffer.view(), "cdef");
  buffer.consume(4);
  EXPECT_TRUE(buffer.empty());
  EXPECT_EQ(buffer.begin, 0u);
  EXPECT_EQ(buffer.end, 0u);
}

TEST(ByteBufferTest, ReserveTailMovesOrGrowsAndKeepsTheBytes) {
  struct Case {
    const char* name;
    std::size_t capacity;
    std::size_t consumed;  // from the front of "0123456789"
    std::size_t wanted;
    bool sameMemory;
    std::size_t capacityAfter;
  };
  const Case cases[] = {
      {"RoomAlreadyThere", 64, 2, 54, true, 64},
      {"MovedToTheFront", 16, 8, 10, true, 16},
      // Grown to what is needed, but never below a read buffer's size.
      {"GrownToAReadBuffer", 16, 0, 10, false, readBufferBytes},
      {"GrownExactly", 16, 4, readBufferBytes * 3, false, 6 + readBufferBytes * 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ByteBuffer buffer = filled("0123456789", c.capacity);
    buffer.consume(c.consumed);
    const std::string before(buffer.view());
    const char* memory = buffer.data.get();
    buffer.reserveTail(c.wanted);
    EXPECT_GE(buffer.capacity - buffer.end, c.wanted);
    EXPECT_EQ(buffer.capacity, c.capacityAfter);
    EXPECT_EQ(buffer.data.get() == memory, c.sameMemory);
    EXPECT_EQ(buffer.view(), before);
  }
}

// Bytes of [data, data + bytes) resident now.
std::size_t residentBytes(const char* data, std::size_t bytes) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<std::uintptr_t>(data) / page * page;
  const std::size_t span = reinterpret_cast<std::uintptr_t>(data) + bytes - start;
  std::vector<unsigned char> pages((span + page - 1) / page);
  if (::mincore(reinterpret_cast<void*>(start), span, pages.data()) != 0) return SIZE_MAX;
  std::size_t resident = 0;
  for (unsigned char p : pages) resident += (p & 1) ? page : 0;
  return resident;
}

constexpr std::size_t MiB = 1024 * 1024;

// A body announced at 10 MiB grows as its bytes come, the way a connection
// grows it: in place, never copied, and never more resident than its
// capacity, whatever huge pages the system gives.
TEST(ByteBufferTest, ALargeBodyGrowsInPlaceWithNoMoreResidentThanItsCapacity) {
  const std::size_t expected = 10 * MiB + 123;
  ByteBuffer body;
  body.reserveTail(64 * 1024, expected);
  const char* memory = body.data.get();
  ASSERT_GE(body.reserved(), expected);
  std::memset(body.data.get(), 'a', body.capacity);
  body.end = body.capacity;
  char next = 'b';
  while (body.end < expected) {
    const std::size_t grown = std::min(std::max(body.capacity * 2, body.end + 1), expected);
    body.reserveTail(grown - body.end, expected);
    ASSERT_EQ(body.data.get(), memory) << "moved at " << body.capacity;
    ASSERT_EQ(body.capacity, grown);
    std::memset(body.data.get() + body.end, next, body.capacity - body.end);
    body.end = body.capacity;
    next = next == 'z' ? 'a' : static_cast<char>(next + 1);
    EXPECT_LE(residentBytes(memory, body.reserved()), (body.capacity + 4095) / 4096 * 4096)
        << "at capacity " << body.capacity;
  }
  // Every stretch kept what was written into it.
  EXPECT_EQ(memory[0], 'a');
  EXPECT_EQ(memory[64 * 1024], 'b');
  EXPECT_EQ(memory[expected - 1], memory[8 * MiB]);
}

// With many large blocks out, a buffer takes only what it needs: each
// reservation with huge pages costs the process three of its limited mappings.
TEST(ByteBufferTest, ReservesNoRoomBeyondItsNeedWhileManyBlocksAreOut) {
  std::vector<char*> out;
  while (LargeBlocks::mayReserve()) out.push_back(LargeBlocks::take(largeBlockFrom));
  ByteBuffer body;
  body.reserveTail(64 * 1024, 10 * MiB);
  EXPECT_EQ(body.reserved(), body.capacity);
  for (char* block : out) LargeBlocks::give(block, largeBlockFrom);
  body.reset();
  body.reserveTail(64 * 1024, 10 * MiB);
  EXPECT_GE(body.reserved(), 10 * MiB);
  body.reset();
  LargeBlocks::trimWhenUnused();
}

// Touching the pages ahead of a read writes only inside the range, one byte
// in each page it covers.
TEST(ByteBufferTest, TouchingPagesStaysInsideTheRange) {
  constexpr std::size_t page = 4096;
  std::vector<char> memory(6 * page, 'x');
  // Aligned to a page so that the cases below fall where they say.
  char* base = memory.data() + (page - reinterpret_cast<std::uintptr_t>(memory.data()) % page);
  struct Case {
    std::size_t from;
    std::size_t size;
    std::size_t touched;  // bytes set to 0
  };
  for (const Case& c : {Case{0, 0, 0}, Case{10, 1, 1}, Case{10, page, 2}, Case{0, page, 1},
                        Case{page - 1, 2, 2}, Case{100, 3 * page, 4}}) {
    std::fill(memory.begin(), memory.end(), 'x');
    touchPages(base + c.from, c.size);
    std::size_t zeros = 0;
    for (std::size_t i = 0; i < memory.size(); ++i) {
      const char* at = memory.data() + i;
      if (*at != 0) continue;
      ++zeros;
      EXPECT_TRUE(at >= base + c.from && at < base + c.from + c.size)
          << "wrote outside " << c.from << "+" << c.size;
    }
    EXPECT_EQ(zeros, c.touched) << c.from << "+" << c.size;
    if (c.size > 0) {
      EXPECT_EQ(base[c.from], 0);
    }
  }
}

// A block given back holds nothing resident, reads as zeros when taken again,
// and is the same mapping; the kept mappings go once none is taken.
TEST(LargeBlocksTest, AGivenBlockDropsItsPagesAndIsTakenAgain) {
  LargeBlocks::trimWhenUnused();
  const std::size_t bytes = 6 * MiB;
  char* block = LargeBlocks::take(bytes);
  std::memset(block, 'x', bytes);
  char* other = LargeBlocks::take(bytes);
  LargeBlocks::give(block, bytes);
  EXPECT_EQ(residentBytes(block, bytes), 0u);
  EXPECT_EQ(LargeBlocks::keptBlocks(), 1u);
  LargeBlocks::trimWhenUnused();  // one is still taken: nothing goes
  EXPECT_EQ(LargeBlocks::keptBlocks(), 1u);
  char* again = LargeBlocks::take(bytes - 100);  // the same size of mapping
  EXPECT_EQ(again, block);
  EXPECT_EQ(again[0], 0);
  EXPECT_EQ(again[bytes - 1], 0);
  LargeBlocks::give(again, bytes - 100);
  LargeBlocks::give(other, bytes);
  EXPECT_EQ(LargeBlocks::takenBlocks(), 0u);
  LargeBlocks::trimWhenUnused();
  EXPECT_EQ(LargeBlocks::keptBlocks(), 0u);
}

TEST(LargeBlocksTest, SizesAndGrowingInPlace) {
  struct Case {
    std::size_t bytes;
    std::size_t mapped;
  };
  for (const Case& c :
       {Case{1, 256 * 1024}, Case{256 * 1024 + 1, 512 * 1024}, Case{2 * MiB, 2 * MiB},
        Case{2 * MiB + 1, 4 * MiB}, Case{10 * MiB + 1, 12 * MiB}}) {
    EXPECT_EQ(LargeBlocks::mappedSize(c.bytes), c.mapped) << c.bytes;
  }
  struct Growth {
    std::size_t capacity;
    std::size_t mapped;
    bool inPlace;
  };
  // Huge pages of a 12 MiB block lie from 2 to 10 MiB.
  for (const Growth& g : {Growth{64 * 1024, 12 * MiB, true}, Growth{2 * MiB, 12 * MiB, true},
                          Growth{3 * MiB, 12 * MiB, false}, Growth{4 * MiB, 12 * MiB, true},
                          Growth{10 * MiB + 1, 12 * MiB, true}, Growth{13 * MiB, 12 * MiB, false},
                          Growth{3 * MiB, 4 * MiB, true}, Growth{1000, 100 * 1024, false}}) {
    EXPECT_EQ(LargeBlocks::growsInPlace(g.capacity, g.mapped), g.inPlace)
        << g.capacity << " in " << g.mapped;
  }
}

}  // namespace
}  // namespace http
