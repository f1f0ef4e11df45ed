// SPDX-License-Identifier: Apache-2.0
#pragma once
// What one connection holds while it serves its requests: its read buffer and
// workspace, the allowance they use, its charge to the budget beyond that,
// and how its memory grows within the budget.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "http/memory/byte_buffer.hpp"
#include "http/memory/limits.hpp"
#include "http/memory/loop_memory.hpp"
#include "http/memory/memory_budget.hpp"
#include "http/memory/workspace.hpp"

namespace http {

// What of `bytes` lies beyond `allowance`.
inline std::size_t over(std::size_t bytes, std::size_t allowance) {
  return bytes > allowance ? bytes - allowance : 0;
}

// The memory of a parsed head beyond its bytes: the field list and the decoded path.
inline std::size_t parsedHeadBytes(const RequestHead& head) {
  return head.headers.capacity() * sizeof(Header) + head.decodedPath.capacity();
}

// One connection's memory: its buffers, its allowance in use and its charge
// to the budget. All the arithmetic of what a connection holds is here: what
// of it the allowance covers, what is charged, and what each growth needs.
class Holding {
 public:
  using Clock = MemoryBudget::Clock;

  explicit Holding(LoopMemory& memory) : memory_(memory) {}
  ~Holding() { release(); }
  Holding(const Holding&) = delete;
  Holding& operator=(const Holding&) = delete;

  ByteBuffer in;                  // bytes read from the peer
  std::unique_ptr<Workspace> ws;  // while a request is served

  MemoryBudget& budget() { return memory_.budget(); }
  const MemoryBudget& budget() const { return memory_.budget(); }
  Pools& pools() { return memory_.pools(); }

  // Takes a read buffer and a workspace for serving; idle() gives them back
  // when the connection waits for its next bytes, keeping a partial request;
  // release() gives back everything.
  void acquire();
  void idle();
  void release();
  // A partial request that fills a plain read buffer: it grows within the budget.
  bool needsRoom() const { return in.size() >= readBufferBytes; }
  // The read buffer counts as charged rather than as allowance: it keeps
  // more than partialCopyBytes of requests while the budget is crowded.
  bool chargesReadBuffer() const { return inCharged_; }

  // What is held beyond the allowance, and bringing the charge to that
  // (forced: the memory is held already).
  std::size_t chargeable() const;
  void settle();
  // Tells the loop what of the allowance is held now.
  void syncAllowance();
  std::size_t charged() const { return charged_; }
  // Takes `extra` at once if the budget has it.
  bool tryTake(std::size_t extra);
  // Counts `extra` more as charged, which the budget has given.
  void addCharge(std::size_t extra) { chargeTo(charged_ + extra); }

  // Whether the next pipelined request may be served now: little enough of
  // the answers waits, and their memory can grow within the budget.
  bool roomForAnswers() {
    const std::string& out = ws->out;
    if (out.capacity() - out.size() >= answerRoom && out.size() < maxPendingAnswers &&
        !ws->bodyFollows) {
      return true;
    }
    return growAnswers();
  }
  // Growing within the budget. Each returns the budget to wait for first, or
  // 0 once the room is there; `granted` says that what it asked for last was
  // had, and is cleared when that is used.
  //
  // Room for the field list and decoded path of a head of `bytes` with
  // `lineFeeds` line feeds, the first at `firstLineFeed`, before it is parsed.
  std::size_t roomForParsedHead(std::size_t bytes, std::size_t lineFeeds, std::size_t firstLineFeed,
                                bool& granted);
  // Room for `n` more bytes in `buffer`, growing it up to `most`; what it
  // grows beyond `allowance` is charged. New memory for it has room for
  // `expected` bytes in all, so that it grows that far without moving.
  std::size_t roomFor(ByteBuffer& buffer, std::size_t n, std::size_t most, std::size_t allowance,
                      bool& granted, std::size_t expected = 0);
  // Room to read more of a head; one larger than the read buffer grows it by half.
  std::size_t roomForHead(bool& granted);

  // On a worker, before `s` (an answer's body or the answers) grows by `n`:
  // takes what it needs beyond the allowance from the budget if it is there
  // at once. It grows by doubling, or with `exact` to just what is needed.
  std::size_t roomInAnswer(std::string& s, std::size_t n, bool& granted, bool exact = false);

  // The request body's buffer is this request's from now on, and charged
  // beyond bodyAllowance: a spare one kept from an earlier request serves a
  // body announced `large` (beyond the allowance) when the budget takes it at
  // once; otherwise it goes, and the body's memory grows from nothing as its
  // bytes arrive. No request waits, nor holds budget, for a spare.
  void chargeRequestBody(bool large);

  // Lets go of everything a request holds, for a connection that is ended to
  // free memory; `keepAnswers` keeps the answers due, a large one among them.
  void letGoOfRequest(bool keepAnswers);

  // When charged() last grew from nothing.
  Clock::time_point chargedSince() const { return chargedSince_; }

 private:
  LoopMemory& memory_;
  std::size_t charged_ = 0;           // bytes taken from the budget
  Clock::time_point chargedSince_{};  // when charged_ last grew from nothing
  std::size_t allowance_ = 0;         // bytes of the allowance held, as the loop knows
  bool inCharged_ = false;            // see chargesReadBuffer()

  bool growAnswers();
  void chargeTo(std::size_t bytes) {
    if (charged_ == 0 && bytes > 0) chargedSince_ = Clock::now();
    charged_ = bytes;
  }
};

}  // namespace http
