// SPDX-License-Identifier: Apache-2.0
#pragma once
// How long a connection's peer has been silent, told apart from a client that
// sends in bursts.

#include <algorithm>
#include <chrono>

#include "http/memory/limits.hpp"

namespace http {

// The pauses of a peer since its connection was woken: a peer that pauses
// between its bytes is allowed twice its longest pause so far, from
// silenceLimit up to longestSilence, so that an honest client that sends in
// bursts is told apart from one that sent once and went quiet.
class PeerSilence {
 public:
  using Clock = std::chrono::steady_clock;

  // Watching begins afresh (the connection was woken by its peer's bytes).
  void start(Clock::time_point now) {
    last_ = now;
    longestPause_ = {};
  }
  // A byte moved, to or from the peer.
  void progressed(Clock::time_point now) {
    longestPause_ = std::max(longestPause_, now - last_);
    last_ = now;
  }
  // The wait until now was the server's, not a pause of the peer's.
  void serverWaited(Clock::time_point now) { last_ = now; }
  // Whether the peer has been silent longer than it is allowed.
  bool tooLong(Clock::time_point now) const {
    const Clock::duration allowed =
        std::clamp<Clock::duration>(2 * longestPause_, silenceLimit, longestSilence);
    return now - last_ >= allowed;
  }

 private:
  Clock::time_point last_{};        // when a byte last moved
  Clock::duration longestPause_{};  // the longest pause since watching began
};

}  // namespace http
