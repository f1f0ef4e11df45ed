// SPDX-License-Identifier: Apache-2.0
#pragma once
// What one connection holds while it serves its requests: its read buffer and
// workspace, the allowance they use, its charge to the budget beyond that,
// and the rule by which a holder waits for more or gives way.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/memory/byte_buffer.hpp"
#include "http/memory/loop_memory.hpp"
#include "http/memory/memory_budget.hpp"
#include "http/memory/workspace.hpp"

namespace http {

// A waiting connection keeps a partial request of up to this size in a buffer
// of its own, so that the loop's buffer can serve others meanwhile.
inline constexpr std::size_t partialCopyBytes = 1024;
// A connection's allowance, never charged to the memory budget nor waited
// for: its read buffer up to readBufferBytes, its parsed head up to
// fieldAllowance, its request body up to bodyAllowance, and its answers,
// response body and head copy together up to answerAllowance. A page request
// fits in it.
inline constexpr std::size_t answerAllowance = 32 * 1024;
// A head that may need more than fieldAllowance once parsed takes the rest
// from the budget before it is parsed; one this short never does.
inline constexpr std::size_t headCountedFrom = 512;
// A connection serves no further pipelined request while this much of its
// answers waits to be sent; it goes on once the socket has taken them.
inline constexpr std::size_t maxPendingAnswers = 256 * 1024;
// Room kept free for the next answers before another pipelined request is
// served; the answers' memory starts at this size, half the allowance, which
// leaves the other half for the response body and the head's copy, and grows,
// within the budget, by doubling.
inline constexpr std::size_t answerRoom = 16 * 1024;
// A request body's buffer starts at this size (or the announced length, when
// smaller) and doubles as its bytes arrive.
inline constexpr std::size_t bodyFirstBytes = 64 * 1024;

// Waiting for budget and giving way. A holder that waits tries again every
// budgetRetry, and looks every peerCheckEvery tries whether its peer has
// closed its side. While the budget is short, a holder whose peer has moved
// no byte for silenceLimit (or twice its longest pause so far, up to
// longestSilence) is ended; holders being watched are looked at every
// watchPeriod. One whose peer's bytes wait in the socket, or whose peer waits
// for its answer, is held back by the server, not by its peer: it waits its
// turn, and is ended only when no memory has been granted for heldBackLimit
// (holders that all wait for each other must make room), the one that has
// held memory longest first, never the first in line. Silent holders go
// before that: silenceLimit is the shorter.
inline constexpr auto budgetRetry = std::chrono::milliseconds(10);
inline constexpr unsigned peerCheckEvery = 10;
inline constexpr auto silenceLimit = std::chrono::milliseconds(400);
inline constexpr auto longestSilence = std::chrono::seconds(2);
inline constexpr auto heldBackLimit = std::chrono::milliseconds(500);
inline constexpr auto watchPeriod = std::chrono::milliseconds(50);

// What of `bytes` lies beyond `allowance`.
inline std::size_t over(std::size_t bytes, std::size_t allowance) {
  return bytes > allowance ? bytes - allowance : 0;
}

// The memory of a parsed head beyond its bytes: the field list and the decoded path.
inline std::size_t parsedHeadBytes(const RequestHead& head) {
  return head.headers.capacity() * sizeof(Header) + head.decodedPath.capacity();
}

// What a holder that waits learns of its peer; looked up by whoever waits.
class Peer {
 public:
  // The peer has closed its side or failed.
  virtual bool closed() const = 0;
  // Bytes from the peer wait in the socket, unread.
  virtual bool bytesWaiting() const = 0;

 protected:
  ~Peer() = default;
};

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
  Pools& pools() { return memory_.pools(); }

  // Takes a read buffer and a workspace for serving; idle() gives them back
  // when the connection waits for its next bytes, keeping a partial request;
  // release() gives back everything.
  void acquire();
  void idle();
  void release();
  // A parked connection keeps its partial request alone: detach() takes the
  // read buffer out of a holding that has gone idle (no workspace, nothing
  // charged), and the loop goes on counting it as the connection's
  // allowance; attach() gives it to a new holding, which counts it again.
  ByteBuffer detach();
  void attach(ByteBuffer partial);
  // A partial request that fills a plain read buffer: it grows within the budget.
  bool needsRoom() const { return in.size() >= readBufferBytes; }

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
  // Room for the field list and decoded path of `head` before it is parsed.
  std::size_t roomForParsedHead(std::string_view head, bool& granted);
  // Room for `n` more bytes in `buffer`, growing it up to `most`; what it
  // grows beyond `allowance` is charged. New memory for it has room for
  // `expected` bytes in all, so that it grows that far without moving.
  std::size_t roomFor(ByteBuffer& buffer, std::size_t n, std::size_t most, std::size_t allowance,
                      bool& granted, std::size_t expected = 0);
  // Room to read more of a head; one larger than the read buffer grows it by half.
  std::size_t roomForHead(bool& granted);

  // On a worker, before `s` (an answer's body or the answers) grows by `n`:
  // takes what it needs beyond the allowance from the budget, waiting as a
  // holder whose peer waits for it; false when it must give way instead. It
  // grows by doubling, or with `exact` to just what is needed.
  bool roomInAnswer(std::string& s, std::size_t n, const Peer& peer, bool exact = false);

  // Lets go of everything a request holds, for a connection that is ended to
  // free memory; `keepAnswers` keeps the answers due, a large one among them.
  void letGoOfRequest(bool keepAnswers);

  // One wait for budget, by the rule above.
  class Wait {
   public:
    enum class Step { granted, wait, giveWay };
    // `answering`: the peer waits for an answer being built, on a worker.
    Wait(Holding& holding, std::size_t extra, bool answering);
    // Taken at once, or never (more than the whole budget), or to be waited for.
    Step first();
    // After each pause of budgetRetry.
    Step retry(const Peer& peer);

   private:
    Holding& holding_;
    const std::size_t extra_;
    const bool answering_;
    const Clock::time_point since_;
    std::optional<MemoryBudget::HolderWaiting> holder_;
    unsigned retries_ = 0;
  };

  // Pauses of the peer: a peer that pauses between its bytes is allowed twice
  // its longest pause so far, up to longestSilence, so that an honest client
  // that sends in bursts is told apart from one that sent once and went quiet.
  void startWatching();
  void progressed();
  // The wait was the server's, not a pause of the peer's.
  void serverWaited() { lastProgress_ = Clock::now(); }
  bool silentTooLong(Clock::time_point now) const;
  // Whether a connection watched while it waits to read (`reading`) or to
  // write is to be ended now to free memory.
  bool endsWatched(bool reading, const Peer& peer) const;

 private:
  LoopMemory& memory_;
  std::size_t charged_ = 0;           // bytes taken from the budget
  Clock::time_point chargedSince_{};  // when charged_ last grew from nothing
  std::size_t allowance_ = 0;         // bytes of the allowance held, as the loop knows
  Clock::time_point lastProgress_{};  // when a byte last moved
  Clock::duration longestPause_{};    // the longest wait for the peer since then

  bool growAnswers();
  void chargeTo(std::size_t bytes) {
    if (charged_ == 0 && bytes > 0) chargedSince_ = Clock::now();
    charged_ = bytes;
  }
};

}  // namespace http
