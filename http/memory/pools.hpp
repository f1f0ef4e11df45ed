// SPDX-License-Identifier: Apache-2.0
#pragma once
// The memory a loop's connections borrow while they serve a request: spare
// read buffers and workspaces, kept within fixed bounds.

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "http/memory/byte_buffer.hpp"
#include "http/memory/limits.hpp"
#include "http/memory/workspace.hpp"

namespace http {

// Spare buffers and workspaces of one loop.
class Pools {
 public:
  explicit Pools(std::size_t budgetBytes = 0) : largeRoom_(budgetBytes / largeShareOfBudget) {}

  ByteBuffer takeBuffer();
  void giveBuffer(ByteBuffer buffer);
  std::unique_ptr<Workspace> takeWorkspace();
  void giveWorkspace(std::unique_ptr<Workspace> workspace);
  // A spare answer body's memory (empty when there is none).
  std::string takeAnswer();
  // Takes the memory of a large `answer` as a spare, or frees it when there
  // is no room; a small one is left where it is.
  void giveAnswer(std::string& answer);

  // With `elsewhere`, large blocks let go of are kept as leftovers for
  // another thread to free (a loop hands them to its workers).
  void freeElsewhere(bool elsewhere) { freeElsewhere_ = elsewhere; }
  // Large memory the loop lets go of: a leftover, or freed here.
  template <typename Block>
  void letGo(Block& block) {
    http::letGo(block, leftovers());
  }
  bool hasLeftovers() const { return !leftovers_.empty(); }
  std::size_t leftoverBytes() const { return leftovers_.bytes; }
  Leftovers takeLeftovers() { return std::exchange(leftovers_, Leftovers{}); }

  // Memory came back since the last trim: worth trimming once idle.
  void noteReleased() { released_ = true; }
  bool worthTrimming() const {
    return released_ || largeWorkspaces_ > 0 || !answers_.empty() ||
           buffers_.size() > keptWhenIdle || workspaces_.size() > keptWhenIdle;
  }
  // Frees the spares beyond keptWhenIdle and those that keep large memory,
  // and what the allocator keeps free.
  void trim();
  // The memory the spares and leftovers hold.
  std::size_t spareBytes() const { return spareBytes_ + leftovers_.bytes; }

 private:
  std::vector<ByteBuffer> buffers_;
  std::vector<std::unique_ptr<Workspace>> workspaces_;
  std::size_t largeWorkspaces_ = 0;
  std::vector<std::string> answers_;
  std::size_t largeRoom_;       // what large spares may hold together
  std::size_t largeBytes_ = 0;  // what they hold
  std::size_t spareBytes_ = 0;
  bool freeElsewhere_ = false;
  Leftovers leftovers_;
  Leftovers* leftovers() { return freeElsewhere_ ? &leftovers_ : nullptr; }
  bool released_ = false;
};

}  // namespace http
