// SPDX-License-Identifier: Apache-2.0
// The CPU quota read from cgroup v2 and v1 files written for the test.
#include "http/cpu_quota.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace http {
namespace {

TEST(CpuQuotaTest, ReadsCgroupV2CpuMax) {
  struct Case {
    std::string_view text;
    std::optional<unsigned> cpus;
  };
  const Case cases[] = {
      {"max 100000\n", std::nullopt},
      {"200000 100000\n", 2},
      {"150000 100000\n", 2},  // rounded up
      {"100001 100000", 2},
      {"100000 100000", 1},
      {"1000 100000\n", 1},  // a sliver of a CPU is still one loop
      {"6400000 100000\n", 64},
      {"9223372036854775807 1\n", 4294967295u},  // far beyond any machine, not wrapped
      {"max", std::nullopt},
      {"200000", std::nullopt},
      {"", std::nullopt},
      {"200000 0", std::nullopt},
      {"0 100000", std::nullopt},
      {"-200000 100000", std::nullopt},
      {"200000 100000 5", std::nullopt},
      {"2e5 100000", std::nullopt},
      {" 200000 100000", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parseCpuMax(c.text), c.cpus) << c.text;
}

TEST(CpuQuotaTest, ReadsCgroupV1CfsQuotaAndPeriod) {
  struct Case {
    std::string_view quota;
    std::string_view period;
    std::optional<unsigned> cpus;
  };
  const Case cases[] = {
      {"-1\n", "100000\n", std::nullopt},
      {"200000\n", "100000\n", 2},
      {"250000\n", "100000\n", 3},
      {"50000\n", "100000\n", 1},
      {"300000\n", "50000\n", 6},
      {"", "100000\n", std::nullopt},  // a file that could not be read
      {"200000\n", "", std::nullopt},
      {"200000\n", "0\n", std::nullopt},
      {"max\n", "100000\n", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseCfsQuota(c.quota, c.period), c.cpus) << c.quota << " / " << c.period;
  }
}

}  // namespace
}  // namespace http
