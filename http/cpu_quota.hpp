// SPDX-License-Identifier: Apache-2.0
#pragma once
// How many CPUs the control group's CPU quota gives this process.

#include <optional>
#include <string_view>

namespace http {

// The CPUs that a cgroup v2 cpu.max ("QUOTA PERIOD" in microseconds, QUOTA
// "max" for none) allows, rounded up and at least 1; nothing for no quota or
// a text that is not of that form.
std::optional<unsigned> parseCpuMax(std::string_view text);

// The same for cgroup v1, from cpu.cfs_quota_us (-1 for none) and
// cpu.cfs_period_us.
std::optional<unsigned> parseCfsQuota(std::string_view quota, std::string_view period);

// The smallest quota of this process's control group, v2 or v1, as read by
// the two functions above; nothing when no group sets one.
std::optional<unsigned> cpuQuota();

}  // namespace http
