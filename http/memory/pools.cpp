// SPDX-License-Identifier: Apache-2.0
// The loop's spare read buffers and workspaces: taking them, giving them back
// within bounds, and trimming them and the heap once the loop is idle.
#include "http/memory/pools.hpp"

#include <malloc.h>

#include <utility>

#include "http/memory/large_blocks.hpp"

// Under a sanitizer the heap is the sanitizer's own: the C library's is never
// set up, and trimming it faults.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CALC_SANITIZER_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define CALC_SANITIZER_HEAP 1
#endif
#endif

namespace http {

ByteBuffer Pools::takeBuffer() {
  if (!buffers_.empty()) {
    ByteBuffer buffer = std::move(buffers_.back());
    buffers_.pop_back();
    spareBytes_ -= buffer.capacity;
    return buffer;
  }
  ByteBuffer buffer;
  buffer.allocate(readBufferBytes);
  return buffer;
}

void Pools::giveBuffer(ByteBuffer buffer) {
  if (!buffer.data || buffer.capacity < readBufferBytes || buffer.capacity > maxPooledBufferBytes ||
      buffers_.size() >= maxPooled) {
    if (buffer.capacity > maxPooledBufferBytes) released_ = true;
    letGo(buffer);
    return;
  }
  buffer.begin = buffer.end = 0;
  spareBytes_ += buffer.capacity;
  buffers_.push_back(std::move(buffer));
}

std::unique_ptr<Workspace> Pools::takeWorkspace() {
  if (!workspaces_.empty()) {
    auto workspace = std::move(workspaces_.back());
    workspaces_.pop_back();
    if (workspace->holdsLarge) {
      --largeWorkspaces_;
      largeBytes_ -= workspace->requestBody.capacity;
    }
    spareBytes_ -= workspace->pooledBytes;
    return workspace;
  }
  return std::make_unique<Workspace>();
}

void Pools::giveWorkspace(std::unique_ptr<Workspace> workspace) {
  if (workspace->requestBody.capacity > maxPooledStringBytes) released_ = true;
  if (workspaces_.size() >= maxPooled) {
    workspace->trim(0, leftovers());
    return;
  }
  const std::size_t room = largeWorkspaces_ < maxLargePooled ? largeRoom_ - largeBytes_ : 0;
  workspace->trim(std::min(room, maxRetainedBodyBytes), leftovers());
  if (workspace->holdsLarge) {
    ++largeWorkspaces_;
    largeBytes_ += workspace->requestBody.capacity;
  }
  workspace->pooledBytes = workspace->heldBytes();
  spareBytes_ += workspace->pooledBytes;
  workspaces_.push_back(std::move(workspace));
}

std::string Pools::takeAnswer() {
  std::string answer;
  if (answers_.empty()) return answer;
  answer.swap(answers_.back());
  answers_.pop_back();
  spareBytes_ -= answer.capacity();
  largeBytes_ -= answer.capacity();
  return answer;
}

void Pools::giveAnswer(std::string& answer) {
  const std::size_t bytes = answer.capacity();
  if (bytes <= maxPooledStringBytes) return;
  std::string taken;
  taken.swap(answer);
  if (answers_.size() >= maxAnswersPooled || bytes > maxRetainedBodyBytes ||
      largeBytes_ + bytes > largeRoom_) {
    released_ = true;
    letGo(taken);
    return;
  }
  taken.clear();
  spareBytes_ += bytes;
  largeBytes_ += bytes;
  answers_.push_back(std::move(taken));
}

void Pools::trim() {
  answers_.clear();
  largeBytes_ = 0;
  if (buffers_.size() > keptWhenIdle) buffers_.resize(keptWhenIdle);
  if (workspaces_.size() > keptWhenIdle) workspaces_.resize(keptWhenIdle);
  spareBytes_ = 0;
  for (const ByteBuffer& buffer : buffers_) spareBytes_ += buffer.capacity;
  for (auto& workspace : workspaces_) {
    if (workspace->holdsLarge) workspace->trim(0);
    workspace->pooledBytes = workspace->heldBytes();
    spareBytes_ += workspace->pooledBytes;
  }
  largeWorkspaces_ = 0;
  released_ = false;
  // Freed blocks of the heap go back to the system too, and so do the
  // mappings kept for large blocks once none is in use.
  LargeBlocks::trimWhenUnused();
#ifndef CALC_SANITIZER_HEAP
  ::malloc_trim(0);
#endif
}

}  // namespace http
