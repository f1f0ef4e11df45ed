#include "http/pools.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace http {
namespace {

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
  Pools pools(Pools::largeShareOfBudget * 25 * MiB);  // room for 25 MiB of them
  EXPECT_FALSE(giveAnswerOf(pools, 100 * 1024));      // small: left where it is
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
