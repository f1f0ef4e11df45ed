// SPDX-License-Identifier: Apache-2.0
// Finding this process's control group files from /proc/self/cgroup, and
// reading its memory limit.
#include "http/system/cgroup.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>

namespace http {

namespace {

// The control group paths of this process from /proc/self/cgroup: the v2
// path ("0::/path") and the v1 path of `controller` ("N:memory:/path").
void cgroupPaths(std::string_view controller, std::string& v2, std::string& v1) {
  std::ifstream file("/proc/self/cgroup");
  std::string line;
  while (std::getline(file, line)) {
    std::size_t first = line.find(':');
    std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    std::string_view controllers = std::string_view(line).substr(first + 1, second - first - 1);
    std::string path = line.substr(second + 1);
    if (controllers.empty()) v2 = path;
    while (!controllers.empty()) {
      std::size_t comma = std::min(controllers.find(','), controllers.size());
      if (controllers.substr(0, comma) == controller) v1 = path;
      controllers.remove_prefix(std::min(comma + 1, controllers.size()));
    }
  }
}

}  // namespace

std::vector<CgroupDirectory> cgroupDirectories(std::string_view controller) {
  std::string v2;
  std::string v1;
  cgroupPaths(controller, v2, v1);
  const std::string v1Root = "/sys/fs/cgroup/" + std::string(controller);
  // Inside a container the group's own files are usually at the mount's root;
  // on a host they are under the group's path.
  std::vector<CgroupDirectory> directories = {{"/sys/fs/cgroup", true}, {v1Root, false}};
  if (!v2.empty() && v2 != "/") directories.push_back({"/sys/fs/cgroup" + v2, true});
  if (!v1.empty() && v1 != "/") directories.push_back({v1Root + v1, false});
  return directories;
}

std::string cgroupFileText(const std::string& path) {
  std::ifstream file(path);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

std::optional<std::uint64_t> parseMemoryLimit(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> cgroupMemoryLimit() {
  std::optional<std::uint64_t> smallest;
  for (const CgroupDirectory& directory : cgroupDirectories("memory")) {
    const char* file = directory.v2 ? "/memory.max" : "/memory.limit_in_bytes";
    const std::optional<std::uint64_t> limit =
        parseMemoryLimit(cgroupFileText(directory.path + file));
    if (limit && *limit > 0 && (!smallest || *limit < *smallest)) smallest = limit;
  }
  return smallest;
}

}  // namespace http
