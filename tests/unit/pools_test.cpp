// SPDX-License-Identifier: Apache-2.0
// A loop's spare memory: read buffers and workspaces given back are taken
// again, within their bounds; what they keep is counted in spareBytes, and
// trimming keeps only keptWhenIdle of each and no large memory.
#include "http/memory/pools.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "http/form/form.hpp"
#include "http/memory/byte_buffer.hpp"
#include "http/memory/workspace.hpp"
#include "tests/unit/filled_buffer.hpp"

namespace http {
namespace {

TEST(PoolsTest, AGivenBufferIsTakenAgainEmpty) {
  Pools pools;
  ByteBuffer buffer = pools.takeBuffer();
  ASSERT_TRUE(buffer.data);
  EXPECT_EQ(buffer.capacity, readBufferBytes);
  EXPECT_EQ(pools.spareBytes(), 0u);
  const char* memory = buffer.data.get();
  buffer.begin = 3;
  buffer.end = 10;

  pools.giveBuffer(std::move(buffer));
  EXPECT_EQ(pools.spareBytes(), readBufferBytes);
  ByteBuffer again = pools.takeBuffer();
  EXPECT_EQ(again.data.get(), memory);
  EXPECT_TRUE(again.empty());
  EXPECT_EQ(again.begin, 0u);
  EXPECT_EQ(pools.spareBytes(), 0u);
  // With no spare left, a new one.
  ByteBuffer other = pools.takeBuffer();
  EXPECT_NE(other.data.get(), memory);
  EXPECT_EQ(other.capacity, readBufferBytes);
}

TEST(PoolsTest, KeepsOnlyBuffersOfReadBufferSizeUpToTheirBound) {
  struct Case {
    const char* name;
    std::size_t capacity;  // 0: a buffer without memory
    bool kept;
    bool worthTrimming;  // memory came back that trimming hands on
  };
  const Case cases[] = {
      {"NoMemory", 0, false, false},
      {"SmallerThanARead", readBufferBytes - 1, false, false},
      {"ARead", readBufferBytes, true, false},
      {"LargestKept", maxPooledBufferBytes, true, false},
      {"TooLarge", maxPooledBufferBytes + 1, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pools pools;
    ByteBuffer buffer;
    if (c.capacity > 0) buffer = filled("x", c.capacity);
    const char* memory = buffer.data.get();
    pools.giveBuffer(std::move(buffer));
    EXPECT_EQ(pools.spareBytes(), c.kept ? c.capacity : 0);
    EXPECT_EQ(pools.worthTrimming(), c.worthTrimming);
    const ByteBuffer back = pools.takeBuffer();
    if (c.kept) {
      EXPECT_EQ(back.data.get(), memory);
    }
    EXPECT_EQ(back.capacity, c.kept ? c.capacity : readBufferBytes);
  }
}

TEST(PoolsTest, KeepsAtMostMaxPooledBuffers) {
  Pools pools;
  std::vector<ByteBuffer> taken;
  for (std::size_t i = 0; i < maxPooled + 3; ++i) taken.push_back(pools.takeBuffer());
  for (ByteBuffer& buffer : taken) pools.giveBuffer(std::move(buffer));
  EXPECT_EQ(pools.spareBytes(), maxPooled * readBufferBytes);
}

// Takes every spare back: the memory they hold, and whether that was what
// spareBytes said.
std::size_t takeEverySpare(Pools& pools, std::size_t buffers, std::size_t workspaces) {
  std::size_t held = 0;
  for (std::size_t i = 0; i < buffers; ++i) held += pools.takeBuffer().capacity;
  for (std::size_t i = 0; i < workspaces; ++i) held += pools.takeWorkspace()->heldBytes();
  return held;
}

TEST(PoolsTest, AGivenWorkspaceComesBackWithoutItsRequest) {
  Pools pools;
  std::unique_ptr<Workspace> workspace = pools.takeWorkspace();
  Workspace* const address = workspace.get();
  workspace->out = "answers";
  workspace->body.assign(4096, 'b');
  workspace->location.assign(maxPooledStringBytes + 1, 'l');
  workspace->headCopy = "GET / HTTP/1.1\r\n\r\n";
  workspace->bodyCharged = true;
  workspace->headBytes = workspace->headCopy;
  const std::string query = "a=1&b=2";
  workspace->head.query = query;
  workspace->request.body = "c=3";
  workspace->request.bodyError = "unexpected EOF";
  workspace->request.formParsed = true;
  decodePairs(query, workspace->request.form);
  const std::size_t bodyMemory = workspace->body.capacity();

  pools.giveWorkspace(std::move(workspace));
  EXPECT_GT(pools.spareBytes(), sizeof(Workspace));
  std::unique_ptr<Workspace> again = pools.takeWorkspace();
  ASSERT_EQ(again.get(), address);
  EXPECT_EQ(pools.spareBytes(), 0u);
  EXPECT_TRUE(again->out.empty());
  EXPECT_TRUE(again->body.empty());
  EXPECT_TRUE(again->headCopy.empty());
  EXPECT_FALSE(again->bodyCharged);
  EXPECT_TRUE(again->headBytes.empty());
  EXPECT_TRUE(again->request.body.empty());
  EXPECT_TRUE(again->request.bodyError.empty());
  EXPECT_FALSE(again->request.formParsed);
  EXPECT_TRUE(again->request.form.fields().empty());
  // Small memory is kept for the next request, large memory is not.
  EXPECT_EQ(again->body.capacity(), bodyMemory);
  EXPECT_LE(again->location.capacity(), maxPooledStringBytes);
  EXPECT_FALSE(again->holdsLarge);
}

// A large request body's memory: kept by the first maxLargePooled spares
// so that steady large posts reuse it, never beyond maxRetainedBodyBytes,
// and given back by the trim.
TEST(PoolsTest, LargeBodiesAreKeptByAFewSparesUntilTheTrim) {
  // A budget whose share for large spares holds just as many 1 MiB bodies.
  Pools pools(largeShareOfBudget * maxLargePooled * 1024 * 1024);
  std::vector<std::unique_ptr<Workspace>> taken;
  for (std::size_t i = 0; i < maxLargePooled + 2; ++i) {
    taken.push_back(pools.takeWorkspace());
    taken.back()->requestBody.reserveTail(1024 * 1024);
  }
  std::unique_ptr<Workspace> huge = pools.takeWorkspace();
  huge->requestBody.reserveTail(maxRetainedBodyBytes + 1);
  pools.giveWorkspace(std::move(huge));
  EXPECT_TRUE(pools.worthTrimming());
  for (auto& workspace : taken) pools.giveWorkspace(std::move(workspace));

  std::size_t keeping = 0;
  std::size_t spares = 0;
  std::vector<std::unique_ptr<Workspace>> back;
  std::size_t held = 0;
  while (pools.spareBytes() > 0) {
    back.push_back(pools.takeWorkspace());
    ++spares;
    held += back.back()->heldBytes();
    if (back.back()->holdsLarge) {
      ++keeping;
      EXPECT_EQ(back.back()->requestBody.capacity, 1024u * 1024);
    } else {
      EXPECT_LE(back.back()->requestBody.capacity, maxPooledStringBytes);
    }
  }
  EXPECT_EQ(spares, maxLargePooled + 3);
  EXPECT_EQ(keeping, maxLargePooled);
  EXPECT_GE(held, maxLargePooled * 1024 * 1024);

  for (auto& workspace : back) pools.giveWorkspace(std::move(workspace));
  EXPECT_TRUE(pools.worthTrimming());
  pools.trim();
  EXPECT_FALSE(pools.worthTrimming());
  for (std::size_t i = 0; i < keptWhenIdle; ++i) {
    std::unique_ptr<Workspace> workspace = pools.takeWorkspace();
    EXPECT_FALSE(workspace->holdsLarge);
    EXPECT_LE(workspace->requestBody.capacity, maxPooledStringBytes);
  }
}

TEST(PoolsTest, TrimKeepsAFewSparesOfEachAndCountsThem) {
  Pools pools;
  std::vector<ByteBuffer> buffers;
  std::vector<std::unique_ptr<Workspace>> workspaces;
  std::set<const void*> given;
  for (int i = 0; i < 10; ++i) {
    buffers.push_back(pools.takeBuffer());
    workspaces.push_back(pools.takeWorkspace());
    workspaces.back()->out.assign(1000, 'o');
    given.insert(buffers.back().data.get());
    given.insert(workspaces.back().get());
  }
  for (auto& buffer : buffers) pools.giveBuffer(std::move(buffer));
  for (auto& workspace : workspaces) pools.giveWorkspace(std::move(workspace));
  EXPECT_TRUE(pools.worthTrimming());

  pools.trim();
  EXPECT_FALSE(pools.worthTrimming());
  const std::size_t spare = pools.spareBytes();
  EXPECT_GE(spare, keptWhenIdle * (readBufferBytes + sizeof(Workspace)));
  // What spareBytes says is what the spares hold, and no more of them are there.
  std::vector<ByteBuffer> keptBuffers;
  std::vector<std::unique_ptr<Workspace>> keptWorkspaces;
  std::size_t held = 0;
  for (std::size_t i = 0; i < keptWhenIdle; ++i) {
    keptBuffers.push_back(pools.takeBuffer());
    keptWorkspaces.push_back(pools.takeWorkspace());
    held += keptBuffers.back().capacity + keptWorkspaces.back()->heldBytes();
    EXPECT_TRUE(given.count(keptBuffers.back().data.get()));
    EXPECT_TRUE(given.count(keptWorkspaces.back().get()));
  }
  EXPECT_EQ(held, spare);
  EXPECT_EQ(pools.spareBytes(), 0u);

  // A trim with no more than keptWhenIdle spares keeps them all.
  for (auto& buffer : keptBuffers) pools.giveBuffer(std::move(buffer));
  for (auto& workspace : keptWorkspaces) pools.giveWorkspace(std::move(workspace));
  pools.trim();
  EXPECT_EQ(pools.spareBytes(), spare);
  EXPECT_EQ(takeEverySpare(pools, keptWhenIdle, keptWhenIdle), spare);
  EXPECT_EQ(pools.spareBytes(), 0u);
}

TEST(PoolsTest, AFormsLargeMemoryIsFreedWithItsWorkspace) {
  Pools pools;
  std::unique_ptr<Workspace> workspace = pools.takeWorkspace();
  const std::string text = "a=" + std::string(maxPooledStringBytes + 10, '+');
  decodePairs(text, workspace->request.form);
  ASSERT_NE(workspace->request.form.first("a"), nullptr);
  ASSERT_GT(workspace->request.form.heldBytes(), maxPooledStringBytes);
  pools.giveWorkspace(std::move(workspace));
  EXPECT_LT(pools.spareBytes(), sizeof(Workspace) + maxPooledStringBytes);
  EXPECT_LE(pools.takeWorkspace()->request.form.heldBytes(), maxPooledStringBytes);
}

// A loop with workers lets large blocks go as leftovers for them to free:
// nothing large is freed by the pools themselves, and the leftovers count
// among what the loop holds until they are taken.
TEST(PoolsTest, LargeBlocksLetGoAreLeftoversCountedUntilTaken) {
  Pools pools;
  pools.freeElsewhere(true);
  std::unique_ptr<Workspace> workspace = pools.takeWorkspace();
  workspace->head.headers.resize(100000);
  const Header* fields = workspace->head.headers.data();
  workspace->out.assign(maxPooledStringBytes + 1, 'o');
  workspace->requestBody.reserveTail(4 * maxPooledStringBytes);
  const std::size_t large = workspace->head.headers.capacity() * sizeof(Header) +
                            workspace->out.capacity() + workspace->requestBody.capacity;
  ByteBuffer grown = pools.takeBuffer();
  grown.reserveTail(2 * maxPooledStringBytes);
  const std::size_t grownBytes = grown.capacity;
  pools.giveWorkspace(std::move(workspace));
  pools.giveBuffer(std::move(grown));
  std::string answer(maxPooledStringBytes + 1, 'a');
  pools.letGo(answer);
  EXPECT_TRUE(answer.empty());
  const std::size_t leftover = large + grownBytes + maxPooledStringBytes + 1;

  ASSERT_TRUE(pools.hasLeftovers());
  EXPECT_GE(pools.leftoverBytes(), leftover);
  EXPECT_GE(pools.spareBytes(), pools.leftoverBytes());
  const std::size_t spares = pools.spareBytes() - pools.leftoverBytes();
  EXPECT_LT(spares, sizeof(Workspace) + 2 * fieldAllowance);
  const std::size_t before = pools.leftoverBytes();
  Leftovers taken = pools.takeLeftovers();
  EXPECT_EQ(taken.bytes, before);
  EXPECT_FALSE(pools.hasLeftovers());
  EXPECT_EQ(pools.spareBytes(), spares);
  ASSERT_EQ(taken.fieldLists.size(), 1u);
  EXPECT_EQ(taken.fieldLists[0].data(), fields);  // moved, not copied
  EXPECT_EQ(taken.buffers.size(), 2u);
  EXPECT_EQ(taken.strings.size(), 2u);
}

// Without workers they are freed where they are let go.
TEST(PoolsTest, WithoutAnotherThreadLargeBlocksAreFreedAtOnce) {
  Pools pools;
  std::unique_ptr<Workspace> workspace = pools.takeWorkspace();
  workspace->head.headers.resize(100000);
  pools.giveWorkspace(std::move(workspace));
  std::string answer(maxPooledStringBytes + 1, 'a');
  pools.letGo(answer);
  EXPECT_EQ(answer.capacity(), std::string().capacity());
  EXPECT_FALSE(pools.hasLeftovers());
  EXPECT_LT(pools.spareBytes(), sizeof(Workspace) + 2 * fieldAllowance);
}

constexpr std::size_t MiB = 1024 * 1024;

// Gives the pool an answer body of `bytes` capacity; true when the pool took it.
bool giveAnswerOf(Pools& pools, std::size_t bytes) {
  std::string answer;
  answer.reserve(bytes);
  answer = "page";
  pools.giveAnswer(answer);
  return answer.capacity() < bytes;
}

std::unique_ptr<Workspace> workspaceWithBody(std::size_t bytes) {
  auto workspace = std::make_unique<Workspace>();
  workspace->requestBody.capacity = bytes;
  workspace->requestBody.data = std::make_unique_for_overwrite<char[]>(bytes);
  return workspace;
}

// Large spares are kept within their share of the budget and a count, are
// counted as spares, and go with the trim.
TEST(PoolsTest, KeepsLargeSparesWithinTheirShareOfTheBudget) {
  Pools pools(largeShareOfBudget * 25 * MiB);     // room for 25 MiB of them
  EXPECT_FALSE(giveAnswerOf(pools, 100 * 1024));  // small: left where it is
  EXPECT_EQ(pools.spareBytes(), 0u);
  EXPECT_TRUE(giveAnswerOf(pools, 10 * MiB));
  EXPECT_GE(pools.spareBytes(), 10 * MiB);
  pools.giveWorkspace(workspaceWithBody(12 * MiB));  // fits beside it
  pools.giveWorkspace(workspaceWithBody(12 * MiB));  // does not: its body goes
  EXPECT_TRUE(giveAnswerOf(pools, 4 * MiB));         // taken, but freed: no room
  const std::size_t kept = pools.spareBytes();
  EXPECT_GE(kept, 22 * MiB);
  EXPECT_LT(kept, 23 * MiB);

  std::string answer = pools.takeAnswer();
  EXPECT_GE(answer.capacity(), 10 * MiB);
  EXPECT_TRUE(answer.empty());
  EXPECT_TRUE(pools.takeAnswer().capacity() < 1024);  // none left
  EXPECT_EQ(pools.spareBytes(), kept - answer.capacity());
  // What was taken makes room again: for a smaller one, beside which the
  // one taken no longer fits.
  EXPECT_TRUE(giveAnswerOf(pools, 4 * MiB));
  const std::size_t withSmaller = pools.spareBytes();
  EXPECT_GE(withSmaller, kept - answer.capacity() + 4 * MiB);
  pools.giveAnswer(answer);
  EXPECT_EQ(pools.spareBytes(), withSmaller);

  EXPECT_TRUE(pools.worthTrimming());
  pools.trim();
  EXPECT_LT(pools.spareBytes(), 1 * MiB);
  EXPECT_TRUE(pools.takeAnswer().capacity() < 1024);
}

TEST(PoolsTest, KeepsNoLargeSparesForASmallBudget) {
  Pools pools(64 * MiB);  // a megabyte of room
  giveAnswerOf(pools, 2 * MiB);
  pools.giveWorkspace(workspaceWithBody(2 * MiB));
  EXPECT_LT(pools.spareBytes(), 1 * MiB);
}

}  // namespace
}  // namespace http
