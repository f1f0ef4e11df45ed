// SPDX-License-Identifier: Apache-2.0
// The memory budget: taking and giving back bytes, the holders waiting for
// them in the order they are served, and its size from physical memory and
// the control group's limit.
#include "http/memory/memory_budget.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace http {

bool MemoryBudget::tryTake(std::size_t bytes, bool starting) {
  if (starting && holdersWaiting_.load(std::memory_order_relaxed) > 0) return false;
  return takeIfFits(bytes);
}

bool MemoryBudget::takeIfFits(std::size_t bytes) {
  std::size_t used = used_.load(std::memory_order_relaxed);
  do {
    const std::size_t held = used + allowances_.load(std::memory_order_relaxed);
    if (bytes > limit_ - std::min(held, limit_)) return false;
  } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
  notePeak(used + bytes);
  lastGrant_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  return true;
}

MemoryBudget::HolderWaiting::HolderWaiting(MemoryBudget& budget, Clock::time_point since,
                                           std::size_t held,
                                           std::optional<Clock::time_point> heldSince)
    : budget_(budget),
      since_(since),
      heldSince_(held > 0 ? heldSince.value_or(since) : since),
      held_(held) {
  // The line is kept in its order, so that the first in line is at its front.
  std::lock_guard lock(budget_.holdersLock_);
  auto& holders = budget_.holders_;
  holders.insert(std::upper_bound(
                     holders.begin(), holders.end(), this,
                     [](const HolderWaiting* a, const HolderWaiting* b) { return a->before(*b); }),
                 this);
  ++budget_.holdersWaiting_;
}

MemoryBudget::HolderWaiting::~HolderWaiting() {
  std::lock_guard lock(budget_.holdersLock_);
  std::erase(budget_.holders_, this);
  --budget_.holdersWaiting_;
}

// The order in which waiting holders are served: the one holding least
// first, and among equals the one that began to wait first.
bool MemoryBudget::HolderWaiting::before(const HolderWaiting& other) const {
  return held_ != other.held_ ? held_ < other.held_ : since_ < other.since_;
}

bool MemoryBudget::HolderWaiting::first() const {
  std::lock_guard lock(budget_.holdersLock_);
  return !budget_.holders_.front()->before(*this);
}

bool MemoryBudget::HolderWaiting::givesWayFirst() const {
  std::lock_guard lock(budget_.holdersLock_);
  const HolderWaiting* firstInLine = budget_.holders_.front();
  if (!firstInLine->before(*this)) return false;
  for (const HolderWaiting* other : budget_.holders_) {
    if (other != firstInLine && other != this && other->heldSince_ <= heldSince_) return false;
  }
  return held_ > 0;
}

bool MemoryBudget::HolderWaiting::tryTake(std::size_t bytes) {
  return first() && budget_.takeIfFits(bytes);
}

void MemoryBudget::force(std::size_t bytes) {
  notePeak(used_.fetch_add(bytes, std::memory_order_relaxed) + bytes);
}

void MemoryBudget::give(std::size_t bytes) {
  used_.fetch_sub(bytes, std::memory_order_relaxed);
}

bool MemoryBudget::grantedSince(Clock::time_point since) const {
  return lastGrant_.load(std::memory_order_relaxed) >= since.time_since_epoch().count();
}

void MemoryBudget::notePeak(std::size_t now) {
  std::size_t peak = peak_.load(std::memory_order_relaxed);
  while (now > peak && !peak_.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

void MemoryBudget::reportWaiting(Clock::time_point waitingSince, Clock::time_point now) {
  if (now - waitingSince < shortAfter) return;
  Clock::rep until = (now + shortFor).time_since_epoch().count();
  Clock::rep seen = shortUntil_.load(std::memory_order_relaxed);
  while (until > seen && !shortUntil_.compare_exchange_weak(seen, until)) {
  }
}

bool MemoryBudget::isShort(Clock::time_point now) const {
  return now.time_since_epoch().count() < shortUntil_.load(std::memory_order_relaxed);
}

std::optional<std::uint64_t> parseMemoryLimit(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

namespace {

std::optional<std::uint64_t> limitInFile(const std::string& path) {
  std::ifstream file(path);
  if (!file) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  return parseMemoryLimit(text);
}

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

std::uint64_t availableMemory() {
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long pageSize = ::sysconf(_SC_PAGE_SIZE);
  std::uint64_t memory = pages > 0 && pageSize > 0 ? static_cast<std::uint64_t>(pages) *
                                                         static_cast<std::uint64_t>(pageSize)
                                                   : UINT64_MAX;
  for (const CgroupDirectory& directory : cgroupDirectories("memory")) {
    const char* file = directory.v2 ? "/memory.max" : "/memory.limit_in_bytes";
    if (auto limit = limitInFile(directory.path + file); limit && *limit > 0) {
      memory = std::min(memory, *limit);
    }
  }
  return memory;
}

std::size_t defaultMemoryBudget() {
  std::uint64_t quarter = availableMemory() / 4;
  return static_cast<std::size_t>(std::min<std::uint64_t>(quarter, SIZE_MAX));
}

}  // namespace http
