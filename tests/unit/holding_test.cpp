// SPDX-License-Identifier: Apache-2.0
// What a connection is charged for: every block a request makes it hold
// beyond its allowance, and nothing once it is released.
#include "http/memory/holding.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "http/memory/budget_wait.hpp"
#include "sequence_driver.hpp"

namespace http {
namespace {

// Each parameter names one block of a request and how to grow it by about 1 MiB. The test settles
// the holding before and after that growth, so the charge it then reads comes from that block
// alone. It compares the holding's charge with what the shared budget counts as used, and expects
// that count to be zero after the release.
struct Held {
  const char* name;
  std::function<void(Holding&)> grow;  // makes the request hold about 1 MiB more
};

class HoldingTest : public ::testing::TestWithParam<Held> {};

TEST_P(HoldingTest, ChargesWhatARequestHoldsAndGivesItBack) {
  constexpr std::size_t mib = 1024 * 1024;
  MemoryBudget budget(64 * mib);
  {
    LoopMemory memory(budget);
    {
      Holding holding(memory);
      holding.acquire();
      holding.settle();
      EXPECT_EQ(holding.charged(), 0u);
      GetParam().grow(holding);
      holding.settle();
      // A lower bound, because reserving may take more than was asked and growth within the
      // allowance goes uncharged.
      EXPECT_GE(holding.charged(), mib - answerAllowance) << GetParam().name;
      EXPECT_EQ(budget.used(), holding.charged());
      holding.release();
      EXPECT_EQ(budget.used(), 0u);
    }
    // Called once the holding is gone and before the budget is asked for its remaining allowances.
    memory.end();
  }
  EXPECT_EQ(budget.allowances(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, HoldingTest,
    ::testing::Values(
        Held{"ReadBuffer", [](Holding& h) { h.in.reserveTail(1 << 20); }},
        Held{"Answers", [](Holding& h) { h.ws->out.reserve(1 << 20); }},
        Held{"ResponseBody", [](Holding& h) { h.ws->body.reserve(1 << 20); }},
        Held{"HeadCopy", [](Holding& h) { h.ws->headCopy.reserve(1 << 20); }},
        Held{"RedirectLocation", [](Holding& h) { h.ws->location.reserve(1 << 20); }},
        Held{"RedirectHeader", [](Holding& h) { h.ws->extraHeaders.reserve(1 << 20); }},
        Held{"FieldList",
             [](Holding& h) { h.ws->head.headers.reserve((1 << 20) / sizeof(Header)); }},
        Held{"RequestBody",
             [](Holding& h) {
               h.ws->requestBody.reserveTail(1 << 20);
               // The one case that also sets a flag, besides growing its buffer.
               h.ws->bodyCharged = true;
             }}),
    [](const ::testing::TestParamInfo<Held>& param) { return std::string(param.param.name); });

// Thousands of connections that each keep part of a request in a read buffer
// crowd the budget with allowances it never refuses. Once they hold more
// than crowdedShare of it, a connection that keeps more than partialCopyBytes
// is charged for its read buffer, so that the budget counts as short and the
// connection, reading or waiting to write, is ended once its peer has been
// silent too long; a short partial request is never charged.
TEST(HoldingCrowdTest, AReadBufferKeptWhileTheBudgetIsCrowdedIsCharged) {
  constexpr std::size_t mib = 1024 * 1024;
  MemoryBudget budget(4 * mib);
  LoopMemory memory(budget);
  struct Case {
    const char* name;
    std::size_t crowd;  // allowances others hold
    std::size_t kept;   // bytes of a request kept in the read buffer
    bool charged;
  };
  for (const Case& c : {Case{"uncrowded", mib, 2000, false}, Case{"crowded", 4 * mib, 2000, true},
                        Case{"short partial", 4 * mib, partialCopyBytes, false}}) {
    SCOPED_TRACE(c.name);
    budget.holdAllowances(c.crowd);
    {
      Holding holding(memory);
      holding.acquire();
      std::memset(holding.in.data.get(), 'a', c.kept);
      holding.in.received(c.kept);
      holding.idle();
      EXPECT_EQ(holding.chargesReadBuffer(), c.charged);
      EXPECT_EQ(holding.charged(), c.charged ? holding.in.capacity : 0);
      EXPECT_EQ(budget.used(), holding.charged());
      const auto late = MemoryBudget::Clock::now() + 2 * longestSilence;
      EXPECT_EQ(budget.isShort(late), c.crowd >= budget.limit());  // with this loop's own
      EXPECT_EQ(endsWatched(holding, true, testdriver::StillPeer(), late), c.charged);
      EXPECT_EQ(endsWatched(holding, false, testdriver::StillPeer(), late), c.charged);
      holding.release();
      EXPECT_EQ(budget.used(), 0u);
    }
    budget.releaseAllowances(c.crowd);
  }
  memory.end();
  EXPECT_EQ(budget.allowances(), 0u);
}

}  // namespace
}  // namespace http
