// SPDX-License-Identifier: Apache-2.0
// The control group's files as this process reads them: the memory limit's
// text, and the directories where the files may be.
#include "http/system/cgroup.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <vector>

namespace http {
namespace {

TEST(CgroupTest, ReadsMemoryLimits) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> limit;
  };
  const Case cases[] = {
      {"536870912\n", 536870912},
      {"max\n", std::nullopt},                            // v2: no limit
      {"9223372036854771712\n", 9223372036854771712ull},  // v1: no limit, larger than memory
      {"", std::nullopt},
      {"12k\n", std::nullopt},
      {"-1\n", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parseMemoryLimit(c.text), c.limit) << c.text;
}

// The v2 mount's root and the v1 hierarchy of the controller are always
// looked in; the group's own paths come after them.
TEST(CgroupTest, LooksAtTheMountsRootsFirst) {
  const std::vector<CgroupDirectory> directories = cgroupDirectories("memory");
  ASSERT_GE(directories.size(), 2u);
  EXPECT_EQ(directories[0].path, "/sys/fs/cgroup");
  EXPECT_TRUE(directories[0].v2);
  EXPECT_EQ(directories[1].path, "/sys/fs/cgroup/memory");
  EXPECT_FALSE(directories[1].v2);
}

TEST(CgroupTest, AFileThatIsNotThereReadsAsNoLimit) {
  EXPECT_EQ(cgroupFileText("/proc/self/no-such-file"), "");
  EXPECT_EQ(parseMemoryLimit(cgroupFileText("/proc/self/no-such-file")), std::nullopt);
}

}  // namespace
}  // namespace http
