// SPDX-License-Identifier: Apache-2.0
// What a connection is charged for: every block a request makes it hold
// beyond its allowance, and nothing once it is released.
#include "http/memory/holding.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace http {
namespace {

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
      EXPECT_GE(holding.charged(), mib - answerAllowance) << GetParam().name;
      EXPECT_EQ(budget.used(), holding.charged());
      holding.release();
      EXPECT_EQ(budget.used(), 0u);
    }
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
               h.ws->bodyCharged = true;
             }}),
    [](const ::testing::TestParamInfo<Held>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace http
