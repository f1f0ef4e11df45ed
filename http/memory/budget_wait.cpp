// SPDX-License-Identifier: Apache-2.0
// Waiting for budget, giving way, and ending a silent holder.
#include "http/memory/budget_wait.hpp"

#include <algorithm>

namespace http {

namespace {

// A holder of budget whose peer has been silent too long while the budget is short.
bool silentHolder(const Holding& holding, const Peer& peer, BudgetWait::Clock::time_point now) {
  return holding.charged() > 0 && holding.budget().isShort(now) && peer.silence().tooLong(now);
}

}  // namespace

BudgetWait::BudgetWait(Holding& holding, std::size_t extra, bool answering, Clock::time_point now,
                       std::size_t comesTo)
    : holding_(holding), extra_(extra), answering_(answering), comesTo_(comesTo), since_(now) {}

BudgetWait::Step BudgetWait::first() {
  MemoryBudget& budget = holding_.budget();
  if (budget.tryTake(extra_)) {
    holding_.addCharge(extra_);
    return Step::granted;
  }
  // More than the whole budget can never be had.
  if (holding_.charged() + extra_ > budget.limit()) return Step::giveWay;
  // A request that holds nothing yet waits in line too, ahead of larger
  // ones: an honest request that has just begun is not kept behind large
  // ones, however many of them keep coming.
  holder_.emplace(budget, since_, holding_.charged(), holding_.chargedSince(),
                  std::max(holding_.charged() + extra_, comesTo_));
  return Step::wait;
}

BudgetWait::Step BudgetWait::retry(const Peer& peer, Clock::time_point now) {
  MemoryBudget& budget = holding_.budget();
  if (holder_->tryTake(extra_)) {
    holding_.addCharge(extra_);
    return Step::granted;
  }
  // A peer that has closed its side will send nothing more: what it holds
  // goes back at once rather than when its turn comes.
  if (++retries_ % peerCheckEvery == 0 && peer.closed()) return Step::giveWay;
  budget.reportWaiting(since_, now);
  if (!budget.isShort(now)) return Step::wait;
  // A holder held back by the server waits its turn while memory keeps being
  // granted; when none has been for heldBackLimit, the one that has held
  // memory longest gives way.
  const bool heldBack = answering_ || peer.bytesWaiting();
  if (heldBack) {
    if (budget.grantedSince(now - heldBackLimit) || !holder_->givesWayFirst()) return Step::wait;
    return Step::giveWay;
  }
  return silentHolder(holding_, peer, now) ? Step::giveWay : Step::wait;
}

bool endsWatched(const Holding& holding, bool reading, const Peer& peer,
                 BudgetWait::Clock::time_point now) {
  // A read with bytes waiting in the socket is about to complete: the delay
  // is the server's, not the peer's.
  if (reading && peer.bytesWaiting()) return false;
  // A connection that holds no more than its pipelined answers (the pipeline
  // stops at maxPendingAnswers) stays: ending it would cut an answer short.
  // One that holds more, such as a single large answer whose reader stalls,
  // is cut: it cannot be ended between answers; and so is one that keeps
  // requests it cannot serve yet in a read buffer charged while the budget
  // is crowded.
  if (!reading && holding.charged() <= maxPendingAnswers && !holding.chargesReadBuffer()) {
    return false;
  }
  return silentHolder(holding, peer, now);
}

}  // namespace http
