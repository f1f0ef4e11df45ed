// SPDX-License-Identifier: Apache-2.0
// How long a peer may be silent: twice its longest pause so far, within
// silenceLimit and longestSilence, so that a client that sends in bursts is
// told apart from one that went quiet.
#include "http/memory/peer_silence.hpp"

#include <gtest/gtest.h>

namespace http {
namespace {

using Clock = PeerSilence::Clock;
using std::chrono::milliseconds;

TEST(PeerSilenceTest, APeerIsAllowedTwiceItsLongestPause) {
  struct Case {
    const char* name;
    Clock::duration pause;    // the longest pause between its bytes so far
    Clock::duration allowed;  // the silence after its last byte that is too long
  };
  for (const Case& c : {Case{"never paused", {}, silenceLimit},
                        Case{"short pauses", milliseconds(50), silenceLimit},
                        Case{"pauses of 300 ms", milliseconds(300), milliseconds(600)},
                        Case{"long pauses", std::chrono::seconds(5), longestSilence}}) {
    SCOPED_TRACE(c.name);
    const Clock::time_point start = Clock::now();
    PeerSilence silence;
    silence.start(start);
    silence.progressed(start + c.pause);
    const Clock::time_point last = start + c.pause + milliseconds(1);
    silence.progressed(last);
    EXPECT_FALSE(silence.tooLong(last + c.allowed - milliseconds(1)));
    EXPECT_TRUE(silence.tooLong(last + c.allowed));
  }
}

TEST(PeerSilenceTest, TheServersOwnWaitIsNoPause) {
  const Clock::time_point start = Clock::now();
  PeerSilence silence;
  silence.start(start);
  // Waiting for budget for ten seconds, then granted: the peer is not silent.
  silence.serverWaited(start + std::chrono::seconds(10));
  EXPECT_FALSE(silence.tooLong(start + std::chrono::seconds(10) + silenceLimit / 2));
  silence.progressed(start + std::chrono::seconds(10) + milliseconds(10));
  // Nor does the wait count as its longest pause.
  EXPECT_TRUE(silence.tooLong(start + std::chrono::seconds(10) + milliseconds(10) + silenceLimit));
}

}  // namespace
}  // namespace http
