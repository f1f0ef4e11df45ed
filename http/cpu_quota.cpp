// SPDX-License-Identifier: Apache-2.0
// Reading the control group's CPU quota (cgroup v2 cpu.max or v1 CFS files)
// as a whole number of CPUs.
#include "http/cpu_quota.hpp"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdint>
#include <string>

#include "http/system/cgroup.hpp"

namespace http {

namespace {

// Only the end is trimmed, for the newline that closes a control file; a leading blank stays and
// makes wholeNumber fail.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  return text;
}

// A whole number that is all of `text`.
std::optional<std::int64_t> wholeNumber(std::string_view text) {
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check rejects trailing text such as "100000x". A minus sign parses, so "-1" comes back
  // as a number and is left to cpusOf to refuse.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// QUOTA microseconds of CPU time in every PERIOD, as whole CPUs rounded up.
std::optional<unsigned> cpusOf(std::optional<std::int64_t> quota,
                               std::optional<std::int64_t> period) {
  // "max" arrives here as nothing and v1's -1 as a negative, and both mean no quota. Refusing a
  // zero period also keeps the division below defined.
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  // 150000 in 100000 gives 1 + 1 = 2, and 50000 in 100000 gives 0 + 1 = 1, so the result is never
  // 0. Adding the remainder test, not period - 1, cannot overflow.
  const std::int64_t cpus = *quota / *period + (*quota % *period != 0);
  return static_cast<unsigned>(std::min<std::int64_t>(cpus, UINT_MAX));
}

}  // namespace

std::optional<unsigned> parseCpuMax(std::string_view text) {
  text = trimmed(text);
  const std::size_t space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  return cpusOf(wholeNumber(text.substr(0, space)), wholeNumber(text.substr(space + 1)));
}

std::optional<unsigned> parseCfsQuota(std::string_view quota, std::string_view period) {
  return cpusOf(wholeNumber(trimmed(quota)), wholeNumber(trimmed(period)));
}

std::optional<unsigned> cpuQuota() {
  std::optional<unsigned> smallest;
  for (const CgroupDirectory& directory : cgroupDirectories("cpu")) {
    const std::optional<unsigned> cpus =
        directory.v2 ? parseCpuMax(cgroupFileText(directory.path + "/cpu.max"))
                     : parseCfsQuota(cgroupFileText(directory.path + "/cpu.cfs_quota_us"),
                                     cgroupFileText(directory.path + "/cpu.cfs_period_us"));
    if (cpus && (!smallest || *cpus < *smallest)) smallest = cpus;
  }
  return smallest;
}

}  // namespace http
