// A read buffer: consuming from the front, and making room behind its bytes
// by moving them to the front or growing, without losing one.
#include "http/memory/byte_buffer.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>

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

}  // namespace
}  // namespace http
