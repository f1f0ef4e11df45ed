// SPDX-License-Identifier: Apache-2.0
// The rule of waiting for budget, given the peer's facts and the time: who
// is granted memory once it comes back, who waits, and who gives way.
#include "http/memory/budget_wait.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace http {
namespace {

using Step = BudgetWait::Step;
using Clock = BudgetWait::Clock;
using std::chrono::milliseconds;

constexpr std::size_t mib = 1024 * 1024;

// Silent since it was made.
struct FakePeer final : Peer {
  FakePeer() { quiet.start(Clock::now()); }
  bool gone = false;
  bool sending = false;
  PeerSilence quiet;
  bool closed() const override { return gone; }
  bool bytesWaiting() const override { return sending; }
  const PeerSilence& silence() const override { return quiet; }
};

// A connection that holds some budget and asks for more than is left,
// another holder having taken the rest.
class BudgetWaitTest : public ::testing::Test {
 protected:
  BudgetWaitTest() {
    holding_.acquire();
    EXPECT_TRUE(holding_.tryTake(mib));
    budget_.force(budget_.limit() - budget_.used());
  }
  ~BudgetWaitTest() override {
    budget_.give(budget_.used() - holding_.charged());
    holding_.release();
    memory_.end();
  }

  MemoryBudget budget_{16 * mib};
  LoopMemory memory_{budget_};
  Holding holding_{memory_};
  const Clock::time_point start_ = Clock::now();
};

TEST_F(BudgetWaitTest, APeerThatClosedGivesWayAtItsNextLook) {
  FakePeer peer;
  peer.gone = true;
  BudgetWait wait(holding_, mib, false, start_);
  ASSERT_EQ(wait.first(), Step::wait);
  for (unsigned i = 1; i < peerCheckEvery; ++i) {
    EXPECT_EQ(wait.retry(peer, start_ + i * budgetRetry), Step::wait) << i;
  }
  EXPECT_EQ(wait.retry(peer, start_ + peerCheckEvery * budgetRetry), Step::giveWay);
}

// While the budget is short, a silent peer's holder gives way once the
// silence has lasted; one held back by the server (its peer's bytes wait,
// or its peer waits for the answer) waits its turn, first in line.
TEST_F(BudgetWaitTest, OnlyASilentHolderGivesWayWhileTheBudgetIsShort) {
  struct Case {
    const char* name;
    bool sending;
    bool answering;
    Step late;  // well past the silence limit
  };
  for (const Case& c :
       {Case{"silent", false, false, Step::giveWay}, Case{"bytes waiting", true, false, Step::wait},
        Case{"answer awaited", false, true, Step::wait}}) {
    SCOPED_TRACE(c.name);
    FakePeer peer;
    peer.sending = c.sending;
    BudgetWait wait(holding_, mib, c.answering, start_);
    ASSERT_EQ(wait.first(), Step::wait);
    EXPECT_EQ(wait.retry(peer, start_ + milliseconds(100)), Step::wait);
    EXPECT_EQ(wait.retry(peer, start_ + silenceLimit / 2), Step::wait);
    EXPECT_EQ(wait.retry(peer, start_ + 2 * silenceLimit), c.late);
  }
}

TEST_F(BudgetWaitTest, MemoryThatComesBackIsGrantedAndCharged) {
  FakePeer peer;
  BudgetWait wait(holding_, mib, false, start_);
  ASSERT_EQ(wait.first(), Step::wait);
  budget_.give(2 * mib);
  EXPECT_EQ(wait.retry(peer, start_ + budgetRetry), Step::granted);
  EXPECT_EQ(holding_.charged(), 2 * mib);
}

TEST_F(BudgetWaitTest, MoreThanTheWholeBudgetIsNeverWaitedFor) {
  BudgetWait wait(holding_, budget_.limit(), false, start_);
  EXPECT_EQ(wait.first(), Step::giveWay);
}

// The eviction watch of a holder waiting on its peer: a read whose bytes
// wait is the server's delay, a writer holding no more than its pipelined
// answers stays, and otherwise silence decides.
TEST_F(BudgetWaitTest, TheWatchEndsOnlyASilentHolder) {
  FakePeer peer;
  BudgetWait wait(holding_, mib, false, start_);
  ASSERT_EQ(wait.first(), Step::wait);
  // The budget counts as short once a wait has lasted.
  wait.retry(peer, start_ + milliseconds(100));
  const Clock::time_point late = start_ + 2 * silenceLimit;
  wait.retry(peer, late - milliseconds(10));
  EXPECT_TRUE(endsWatched(holding_, true, peer, late));
  // It holds more than its pipelined answers could: a stalled writer is cut.
  ASSERT_GT(holding_.charged(), maxPendingAnswers);
  EXPECT_TRUE(endsWatched(holding_, false, peer, late));
  peer.sending = true;
  EXPECT_FALSE(endsWatched(holding_, true, peer, late));
  EXPECT_FALSE(endsWatched(holding_, true, FakePeer(), start_ + silenceLimit / 2));
}

}  // namespace
}  // namespace http
