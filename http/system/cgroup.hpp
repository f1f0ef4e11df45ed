// SPDX-License-Identifier: Apache-2.0
#pragma once
// This process's control group: where its files are, and reading them. The
// memory bound and the count of loops both read their limits through it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace http {

// A directory that may hold this process's control group files: of cgroup
// v2, or of the v1 hierarchy of one controller.
struct CgroupDirectory {
  std::string path;
  bool v2;
};

// Where the files of this process's control group may be, from
// /proc/self/cgroup: for v2 and for the v1 hierarchy of `controller`
// ("memory", "cpu"), at the mount's root and under the group's path.
std::vector<CgroupDirectory> cgroupDirectories(std::string_view controller);

// The text of a control group file, empty when there is none.
std::string cgroupFileText(const std::string& path);

// A limit read from a control group file: a byte count, or nothing for
// "max", an absent file or a value that is not a plain number.
std::optional<std::uint64_t> parseMemoryLimit(std::string_view text);

// The smallest memory limit of this process's control group (v2 memory.max,
// v1 memory.limit_in_bytes), or nothing when no group sets one.
std::optional<std::uint64_t> cgroupMemoryLimit();

}  // namespace http
