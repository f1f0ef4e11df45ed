// SPDX-License-Identifier: Apache-2.0
#pragma once
// The rule by which a connection that needs more memory than the budget has
// waits for it or gives way, and by which one that waits on a silent peer
// while holding budget is ended. Pure: whoever waits looks up the peer's
// facts and the time, and carries out what the rule says.

#include <chrono>
#include <cstddef>
#include <optional>

#include "http/memory/holding.hpp"
#include "http/memory/limits.hpp"
#include "http/memory/memory_budget.hpp"
#include "http/memory/peer_silence.hpp"

namespace http {

// A holder that waits tries again every budgetRetry, and looks every
// peerCheckEvery tries whether its peer has closed its side. While the
// budget is short, a holder whose peer has been silent too long (see
// PeerSilence) is ended; holders waiting on their peer are looked
// at every watchPeriod. One whose peer's bytes wait in the socket, or whose
// peer waits for its answer, is held back by the server, not by its peer: it
// waits its turn, and is ended only when no memory has been granted for
// heldBackLimit (holders that all wait for each other must make room), the
// one that has held memory longest first, never the first in line. Silent
// holders go before that: silenceLimit is the shorter.

// What a holder that waits learns of its peer, looked up by whoever waits
// when the rule asks.
class Peer {
 public:
  // The peer has closed its side or failed.
  virtual bool closed() const = 0;
  // Bytes from the peer wait in the socket, unread.
  virtual bool bytesWaiting() const = 0;
  // How long the peer has been silent.
  virtual const PeerSilence& silence() const = 0;

 protected:
  ~Peer() = default;
};

// One wait for `extra` bytes of budget.
class BudgetWait {
 public:
  using Clock = MemoryBudget::Clock;
  enum class Step { granted, wait, giveWay };

  // `answering`: the peer waits for an answer being built; `comesTo`: what
  // the request is to hold of the budget once it has what it announced (a
  // body's length), when that is more than what it holds with `extra`.
  BudgetWait(Holding& holding, std::size_t extra, bool answering, Clock::time_point now,
             std::size_t comesTo = 0);
  BudgetWait(const BudgetWait&) = delete;
  BudgetWait& operator=(const BudgetWait&) = delete;

  // Taken at once, or never (more than the whole budget), or to be waited for.
  Step first();
  // After each pause of budgetRetry. Once granted, the wait until `now` was
  // the server's: the caller tells the peer's silence so.
  Step retry(const Peer& peer, Clock::time_point now);

 private:
  Holding& holding_;
  const std::size_t extra_;
  const bool answering_;
  const std::size_t comesTo_;
  const Clock::time_point since_;
  std::optional<MemoryBudget::HolderWaiting> holder_;
  unsigned retries_ = 0;
};

// Whether a connection that holds budget and waits on its peer to read
// (`reading`) or to write is to be ended now to free memory.
bool endsWatched(const Holding& holding, bool reading, const Peer& peer,
                 BudgetWait::Clock::time_point now);

}  // namespace http
