// SPDX-License-Identifier: Apache-2.0
#pragma once
// Carries out a serving sequence's actions with no socket, as the
// connection's driver does, by the same rules of reading and waiting for
// budget: reads come from a script of bytes cut into pieces, writes go to a
// string until the peer takes no more, budget is granted at once, or on the
// next try when another holder gives it back, or the wait ends it, and work
// meant for the workers runs in place. Shared by the sequence's table tests
// and its fuzz target.

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/memory/budget_wait.hpp"
#include "http/memory/holding.hpp"
#include "http/memory/loop_memory.hpp"
#include "http/memory/memory_budget.hpp"
#include "http/request/router.hpp"
#include "http/serving/sequence.hpp"

namespace testdriver {

struct Script {
  std::string input;  // what the peer sends, then it ends its side
  // Read sizes, cycled; empty: as much as the action takes.
  std::vector<std::size_t> cuts;
  std::size_t budget = 64 * 1024 * 1024;
  bool workers = true;
  // A wait for budget that cannot be met at once gives way.
  bool refuseWaits = true;
  // Whether the peer ends its side after the input; else the sequence is
  // left waiting for more.
  bool endsSide = true;
  std::size_t maxSteps = 1 << 23;
  // The peer takes this many bytes of answers, and then no more: the write
  // fails, or, with `evictedWhenCut`, the connection is ended to free memory
  // while its answer is cut.
  std::size_t takes = SIZE_MAX;
  bool evictedWhenCut = false;
  // Budget another holder has taken before the first byte comes, and gives
  // back when the sequence first waits for budget: the next try has it.
  std::size_t heldByOthers = 0;
};

struct Outcome {
  std::string written;                      // every byte sent
  std::vector<std::string> writes;          // what each write action sent
  std::vector<http::Action::Kind> actions;  // in order
  http::Action::Kind last = http::Action::Kind::close;
  bool ended = false;    // a close action came
  bool stalled = false;  // left waiting for bytes or budget
  std::size_t fed = 0;   // input bytes taken
  std::size_t reads = 0;
  std::size_t parks = 0;        // reads with nothing of a request held
  std::size_t answerWaits = 0;  // waits for budget of an answer being built
  std::size_t chargedAtEnd = 0;
  std::size_t usedAfterRelease = 0;
  std::size_t allowancesAfterEnd = 0;
  std::string faults;
};

// A peer that neither closes nor sends while the sequence waits.
class StillPeer final : public http::Peer {
 public:
  StillPeer() { silence_.start(http::PeerSilence::Clock::now()); }
  bool closed() const override { return false; }
  bool bytesWaiting() const override { return false; }
  const http::PeerSilence& silence() const override { return silence_; }

 private:
  http::PeerSilence silence_;
};

// Sends what is due, as far as the peer takes it; false when it stopped
// taking it: the answers due are gone, as on a socket that failed.
inline bool sendAll(http::Workspace& w, std::string& written, std::size_t takes) {
  http::Piece pieces[3];
  while (std::size_t count = w.unsent(pieces, SIZE_MAX)) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t room = takes - std::min(takes, written.size());
      const std::size_t size = std::min(pieces[i].size, room);
      written.append(pieces[i].data, size);
      n += size;
    }
    if (n == 0) {
      w.dropAnswers();
      return false;
    }
    w.sent(n);
  }
  w.dropAnswers();
  return true;
}

inline Outcome run(const http::Router& router, const Script& script) {
  using Kind = http::Action::Kind;
  Outcome o;
  http::MemoryBudget budget(script.budget);
  std::size_t heldByOthers = script.heldByOthers;
  if (heldByOthers > 0) budget.force(heldByOthers);
  {
    http::LoopMemory memory(budget);
    {
      http::Holding holding(memory);
      http::Sequence sequence(holding, router, script.workers);
      holding.acquire();
      std::size_t cut = 0;
      http::ReadTurn turn;
      turn.woken();
      for (std::size_t step = 0; step < script.maxSteps && !o.ended && !o.stalled; ++step) {
        const http::Action action = sequence.next();
        o.actions.push_back(action.kind);
        o.last = action.kind;
        switch (action.kind) {
          case Kind::read: {
            // One read per wake, as on a loop: the next read with nothing of
            // a request held parks, and the next bytes wake it.
            if (turn.parks(action)) {
              ++o.parks;
              holding.idle();
              holding.acquire();
              turn.woken();
              break;
            }
            if (o.fed == script.input.size()) {
              if (script.endsSide) {
                sequence.readEnded();
              } else {
                o.stalled = true;
              }
              break;
            }
            std::size_t n = std::min(action.room, script.input.size() - o.fed);
            if (!script.cuts.empty()) n = std::min(n, script.cuts[cut++ % script.cuts.size()]);
            std::memcpy(action.into, script.input.data() + o.fed, n);
            o.fed += n;
            ++o.reads;
            sequence.received(n);
            break;
          }
          case Kind::write: {
            const std::size_t before = o.written.size();
            const bool all = sendAll(*holding.ws, o.written, script.takes);
            o.writes.push_back(o.written.substr(before));
            if (all) break;
            if (script.evictedWhenCut) {
              sequence.evict(true);
            } else {
              sequence.writeFailed();
            }
            break;
          }
          case Kind::budget: {
            http::BudgetWait wait(holding, action.extra, action.answering,
                                  http::BudgetWait::Clock::now(), action.comesTo);
            http::BudgetWait::Step granted = wait.first();
            if (granted == http::BudgetWait::Step::wait && action.answering) ++o.answerWaits;
            if (granted == http::BudgetWait::Step::wait && heldByOthers > 0) {
              budget.give(std::exchange(heldByOthers, 0));
              granted = wait.retry(StillPeer(), http::BudgetWait::Clock::now());
            }
            if (granted == http::BudgetWait::Step::granted) {
              sequence.granted();
            } else if (script.refuseWaits) {
              sequence.evict(false);
            } else {
              o.stalled = true;
            }
            break;
          }
          case Kind::parse:
            sequence.parseHead();
            break;
          case Kind::handle:
            sequence.handle();
            o.faults += sequence.takeFault();
            break;
          case Kind::frame:
            sequence.frame();
            break;
          case Kind::close:
          case Kind::closeAfterPause:
            sendAll(*holding.ws, o.written, script.takes);
            o.ended = true;
            break;
        }
      }
      o.chargedAtEnd = holding.charged();
      holding.release();
      o.usedAfterRelease = budget.used() - heldByOthers;
    }
    memory.end();
  }
  o.allowancesAfterEnd = budget.allowances();
  return o;
}

}  // namespace testdriver
