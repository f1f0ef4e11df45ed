// SPDX-License-Identifier: Apache-2.0
#pragma once
// The memory a connection uses while it serves one request: its head, plan,
// request and form, the request body read for the form, and the answers
// being built and written.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/form/form.hpp"
#include "http/head/parsed_head.hpp"
#include "http/memory/byte_buffer.hpp"
#include "http/memory/limits.hpp"
#include "http/request/request.hpp"
#include "http/request/request_plan.hpp"

namespace http {

// A stretch of bytes waiting to be sent.
struct Piece {
  const char* data = nullptr;
  std::size_t size = 0;
};

// Large blocks let go of on a loop, to be freed on another thread: giving a
// mapped block back waits for the process's mapping lock, which every thread
// that maps or unmaps memory also takes.
struct Leftovers {
  std::vector<std::string> strings;
  std::vector<ByteBuffer> buffers;
  std::vector<std::vector<Header>> fieldLists;
  std::size_t bytes = 0;

  bool empty() const { return bytes == 0; }
  void add(std::string& s);
  void add(ByteBuffer& buffer);
  void add(std::vector<Header>& fields);
};

inline std::size_t bytesOf(const std::string& s) {
  return s.capacity();
}
inline std::size_t bytesOf(const ByteBuffer& buffer) {
  return buffer.capacity;
}
inline std::size_t bytesOf(const std::vector<Header>& fields) {
  return fields.capacity() * sizeof(Header);
}

// Frees `block`, or, given `leftovers`, makes a block larger than
// maxPooledStringBytes one of them.
template <typename Block>
void letGo(Block& block, Leftovers* leftovers) {
  if (leftovers && bytesOf(block) > maxPooledStringBytes) {
    leftovers->add(block);
  } else {
    // Swapped out, not assigned: a string assigned an empty one keeps its memory.
    Block freed;
    std::swap(block, freed);
  }
}

// The memory a connection uses while it serves a request.
struct Workspace {
  Workspace() = default;
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;

  std::string out;   // answers not yet written
  std::string body;  // the response body being built
  // A short body built on the loop goes into `out` itself, from `bodyAt` on,
  // behind room for its head from `headAt`; bodyAt is npos otherwise.
  std::size_t headAt = 0;
  std::size_t bodyAt = std::string::npos;
  // A large answer's body is sent from `body` itself, after `out` and before
  // `bodyEnd`, rather than copied into `out`; while it waits, nothing more is
  // added to `out`.
  bool bodyFollows = false;
  std::string_view bodyEnd;
  // The bytes of out, and of a following body and its end, that went out.
  std::size_t sentBytes = 0;
  ByteBuffer requestBody;  // the request body read for the form decoder
  // requestBody holds this request's body: beyond bodyAllowance its memory
  // is charged to the budget.
  bool bodyCharged = false;
  std::string headCopy;  // the head, once the read buffer may move
  std::string extraHeaders;
  std::string location;
  RequestHead head;
  Form form;  // the request's decoded form
  Request request{head, form};
  // The plan for `head`; once the head is consumed from the read buffer,
  // headBytes views it there.
  Plan plan;
  // The answer's head: the plan's, with what the answer and the verdict on
  // the connection add.
  ResponseHead answer;
  std::string_view headBytes;
  bool holdsLarge = false;  // trim kept the memory of a large body
  // A spare answer body lent for a large request's answer, which the answer
  // takes when it needs that much; it goes back to the pool after.
  std::string spareAnswer;
  std::size_t pooledBytes = 0;  // what it held when it became a spare

  // The memory it holds, its own size included.
  std::size_t heldBytes() const;

  // What waits to be sent, in order: `out`, then a following body and its
  // end, at most `most` bytes of it in up to three pieces; returns how many.
  std::size_t unsent(Piece (&pieces)[3], std::size_t most) const;
  std::size_t unsentBytes() const {
    return out.size() + (bodyFollows ? body.size() + bodyEnd.size() : 0) - sentBytes;
  }
  // Counts `n` more bytes as sent; once all are, the answers are dropped.
  void sent(std::size_t n);
  // Forgets every answer waiting to be sent.
  void dropAnswers();
  // Moves a body built in `out` to `body`, so that `out` holds whole answers
  // alone again.
  void moveBodyApart();

  // Drops the request's state for the next one. Strings above
  // maxPooledStringBytes are freed, and so is a request body buffer larger
  // than `maxBodyBytes`; given `leftovers`, they go there instead.
  void trim(std::size_t maxBodyBytes, Leftovers* leftovers = nullptr);
};

}  // namespace http
