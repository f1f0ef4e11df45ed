/*
 * Lends read buffers, workspaces and large answer strings, and takes them back as spares within
 * limits on count and size. Giving a workspace back trims it first, which drops its request state
 * and any memory above the bounds; taking one undoes exactly what giving it added to the counters.
 * Large request bodies and answers draw on one shared room, so each kind leaves less for the
 * other. The buffer and workspace methods here also handle growing a read buffer and tracking how
 * much of an answer has been sent.
 */
#include "http/pools.hpp"

#include <malloc.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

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

namespace {

// Workspace strings above this capacity are freed when the connection idles,
constexpr std::size_t maxPooledStringBytes = 256 * 1024;
// except a spare's request body, which may keep up to this (what the largest
// form body grows to, chunked), within the room for large spares; a spare
// answer body may be as large.
constexpr std::size_t maxRetainedBodyBytes = 16 * 1024 * 1024;

// Buffers of this size and more ask for huge pages where the system gives
// them on request: a large body then costs a few page faults, not thousands,
// and the threads that fault them in wait less for each other.
constexpr std::size_t hugePagedFrom = 4 * 1024 * 1024;
// Must stay a power of two, since bufferBytes rounds addresses with a mask built from it.
constexpr std::uintptr_t hugePageBytes = 2 * 1024 * 1024;

// The bytes are left uninitialised. For large buffers the advised range is rounded inwards, so it
// never touches memory outside the block: a 5 MiB buffer starting 16 bytes past a 1 MiB address
// boundary advises from 2 MiB to 6 MiB. The advice is only a hint, so its result is ignored and a
// refusal leaves ordinary pages.
std::unique_ptr<char[]> bufferBytes(std::size_t n) {
  auto bytes = std::make_unique_for_overwrite<char[]>(n);
  if (n >= hugePagedFrom) {
    const auto start = reinterpret_cast<std::uintptr_t>(bytes.get());
    const std::uintptr_t from = (start + hugePageBytes - 1) & ~(hugePageBytes - 1);
    const std::uintptr_t to = (start + n) & ~(hugePageBytes - 1);
    if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
  }
  return bytes;
}

void trimString(std::string& s) {
  // Swapping with a temporary gives the memory up; clear alone would keep the capacity.
  if (s.capacity() > maxPooledStringBytes) std::string().swap(s);
  s.clear();
}

}  // namespace

// n must not exceed the unread bytes, or begin passes end. Once everything is read, both return to
// 0 and the whole capacity is free for the next read without a move.
void ByteBuffer::consume(std::size_t n) {
  begin += n;
  if (begin == end) begin = end = 0;
}

// Makes room for n bytes after end, by sliding the unread bytes to the front if that suffices, or
// else by a larger block. With capacity 100, begin 60 and end 90, asking for 50 slides 30 bytes
// and leaves 70 free; asking for 80 allocates. Either way, pointers and views into the old
// contents no longer hold.
void ByteBuffer::reserveTail(std::size_t n) {
  if (capacity - end >= n) return;
  std::size_t used = end - begin;
  if (data && capacity - used >= n && begin > 0) {
    // The old and new ranges may overlap, which memcpy does not allow.
    std::memmove(data.get(), data.get() + begin, used);
  } else {
    std::size_t grown = std::max(used + n, readBufferBytes);
    auto bigger = bufferBytes(grown);
    if (used) std::memcpy(bigger.get(), data.get() + begin, used);
    // The old block is released only here, after its unread bytes were copied.
    data = std::move(bigger);
    capacity = grown;
  }
  begin = 0;
  end = used;
}

void Workspace::trim(std::size_t maxBodyBytes) {
  dropAnswers();
  trimString(out);
  trimString(body);
  trimString(discard);
  trimString(headCopy);
  if (requestBody.capacity > std::max(maxBodyBytes, maxPooledStringBytes)) requestBody.reset();
  requestBody.begin = requestBody.end = 0;
  bodyCharged = false;
  plannedHead = 0;
  headBytes = {};
  if (head.headers.capacity() * sizeof(Header) > fieldAllowance) {
    std::vector<Header>().swap(head.headers);
  }
  if (head.decodedPath.capacity() > fieldAllowance) std::string().swap(head.decodedPath);
  request.reset();
  request.form.trim(maxPooledStringBytes);
  // Set after the body buffer was judged, so it tells what the workspace still keeps; the pool's
  // large counters rely on it.
  holdsLarge = requestBody.capacity > maxPooledStringBytes;
}

std::size_t Workspace::heldBytes() const {
  return sizeof(Workspace) + out.capacity() + body.capacity() + discard.capacity() +
         headCopy.capacity() + extraHeaders.capacity() + location.capacity() +
         requestBody.capacity + head.headers.capacity() * sizeof(Header) +
         head.decodedPath.capacity() + request.form.heldBytes() + spareAnswer.capacity();
}

// The pieces point into out, body and bodyEnd, so they hold only until those change. Empty pieces
// are left out: with out fully sent and no following body, the result is 0.
std::size_t Workspace::unsent(Piece (&pieces)[3], std::size_t most) const {
  const Piece all[3] = {{out.data(), out.size()},
                        {body.data(), bodyFollows ? body.size() : 0},
                        {bodyEnd.data(), bodyFollows ? bodyEnd.size() : 0}};
  std::size_t skip = sentBytes;
  std::size_t count = 0;
  for (const Piece& piece : all) {
    const std::size_t skipped = std::min(skip, piece.size);
    skip -= skipped;
    const std::size_t size = std::min(piece.size - skipped, most);
    if (size == 0) continue;
    pieces[count++] = {piece.data + skipped, size};
    most -= size;
  }
  return count;
}

// sentBytes must not exceed what was queued, as the unsigned subtraction would wrap.
std::size_t Workspace::unsentBytes() const {
  return out.size() + (bodyFollows ? body.size() + bodyEnd.size() : 0) - sentBytes;
}

void Workspace::sent(std::size_t n) {
  sentBytes += n;
  if (unsentBytes() == 0) dropAnswers();
}

void Workspace::dropAnswers() {
  out.clear();
  // Without bodyFollows, body is not part of what was being sent and keeps its contents.
  if (bodyFollows) body.clear();
  bodyFollows = false;
  bodyEnd = {};
  sentBytes = 0;
}

// The spare given back last is lent first, and may be larger than readBufferBytes.
ByteBuffer Pools::takeBuffer() {
  if (!buffers_.empty()) {
    ByteBuffer buffer = std::move(buffers_.back());
    buffers_.pop_back();
    spareBytes_ -= buffer.capacity;
    return buffer;
  }
  ByteBuffer buffer;
  buffer.capacity = readBufferBytes;
  buffer.data = std::make_unique_for_overwrite<char[]>(buffer.capacity);
  return buffer;
}

void Pools::giveBuffer(ByteBuffer buffer) {
  if (!buffer.data || buffer.capacity < readBufferBytes || buffer.capacity > maxPooledBufferBytes ||
      buffers_.size() >= maxPooled) {
    // Only an oversized buffer marks memory as released; one turned away for another reason does
    // not.
    if (buffer.capacity > maxPooledBufferBytes) released_ = true;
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
    // The figure stored when it became a spare is subtracted, so the total returns to what it was
    // before.
    spareBytes_ -= workspace->pooledBytes;
    return workspace;
  }
  return std::make_unique<Workspace>();
}

void Pools::giveWorkspace(std::unique_ptr<Workspace> workspace) {
  // Checked before the trim, which may free that body and hide that it was large.
  if (workspace->requestBody.capacity > maxPooledStringBytes) released_ = true;
  if (workspaces_.size() >= maxPooled) return;
  // The subtraction cannot wrap: a body counted as large fitted the room at that moment, and
  // giveAnswer checks the same sum. With a room of 16 MiB and 10 MiB held, a 7 MiB body is freed
  // and a 5 MiB one kept.
  const std::size_t room = largeWorkspaces_ < maxLargePooled ? largeRoom_ - largeBytes_ : 0;
  workspace->trim(std::min(room, maxRetainedBodyBytes));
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
  // After the swap, answer owns the spare's block, so its capacity is the amount that giveAnswer
  // added.
  spareBytes_ -= answer.capacity();
  largeBytes_ -= answer.capacity();
  return answer;
}

// A small answer keeps its contents and memory. A large one leaves the caller's string empty,
// whether its block is pooled or freed on return.
void Pools::giveAnswer(std::string& answer) {
  const std::size_t bytes = answer.capacity();
  if (bytes <= maxPooledStringBytes) return;
  std::string taken;
  taken.swap(answer);
  if (answers_.size() >= maxAnswersPooled || bytes > maxRetainedBodyBytes ||
      largeBytes_ + bytes > largeRoom_) {
    released_ = true;
    return;
  }
  taken.clear();
  spareBytes_ += bytes;
  largeBytes_ += bytes;
  answers_.push_back(std::move(taken));
}

void Pools::trim() {
  answers_.clear();
  // Holds true because the answers are gone and the loop below trims the workspaces that keep a
  // large body.
  largeBytes_ = 0;
  if (buffers_.size() > keptWhenIdle) buffers_.resize(keptWhenIdle);
  if (workspaces_.size() > keptWhenIdle) workspaces_.resize(keptWhenIdle);
  spareBytes_ = 0;
  for (const ByteBuffer& buffer : buffers_) spareBytes_ += buffer.capacity;
  for (auto& workspace : workspaces_) {
    // A bound of 0 still leaves a body buffer of up to maxPooledStringBytes, which does not count
    // as large; holdsLarge is then false for every spare.
    if (workspace->holdsLarge) workspace->trim(0);
    // Measured anew, since the trim may have shrunk it and takeWorkspace later subtracts this
    // figure.
    workspace->pooledBytes = workspace->heldBytes();
    spareBytes_ += workspace->pooledBytes;
  }
  largeWorkspaces_ = 0;
  released_ = false;
  // Freed blocks of the heap go back to the system too.
#ifndef CALC_SANITIZER_HEAP
  ::malloc_trim(0);
#endif
}

}  // namespace http
