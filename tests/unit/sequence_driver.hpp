// SPDX-License-Identifier: Apache-2.0
#pragma once
// Carries out a serving sequence's actions with no socket, as the
// connection's drivers do: reads come from a script of bytes cut into pieces,
// writes go to a string, budget is granted at once or the wait ends it, and
// work meant for the workers runs in place. Shared by the sequence's table
// tests and its fuzz target.

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
};

struct Outcome {
  std::string written;                      // every byte sent
  std::vector<http::Action::Kind> actions;  // in order
  http::Action::Kind last = http::Action::Kind::close;
  bool ended = false;    // a close action came
  bool stalled = false;  // left waiting for bytes or budget
  std::size_t fed = 0;   // input bytes taken
  std::size_t reads = 0;
  std::size_t parks = 0;  // reads with nothing of a request held
  std::size_t chargedAtEnd = 0;
  std::size_t usedAfterRelease = 0;
  std::size_t allowancesAfterEnd = 0;
  std::string faults;
};

class StillPeer final : public http::Peer {
 public:
  bool closed() const override { return false; }
  bool bytesWaiting() const override { return false; }
};

inline void sendAll(http::Workspace& w, std::string& written) {
  http::Piece pieces[3];
  while (std::size_t count = w.unsent(pieces, SIZE_MAX)) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < count; ++i) {
      written.append(pieces[i].data, pieces[i].size);
      n += pieces[i].size;
    }
    w.sent(n);
  }
  w.dropAnswers();
}

inline Outcome run(const http::Router& router, const Script& script) {
  using Kind = http::Action::Kind;
  Outcome o;
  http::MemoryBudget budget(script.budget);
  {
    http::LoopMemory memory(budget);
    {
      http::Holding holding(memory);
      http::Sequence sequence(holding, router, script.workers);
      const StillPeer peer;
      holding.acquire();
      std::size_t cut = 0;
      bool mayRead = true;
      for (std::size_t step = 0; step < script.maxSteps && !o.ended && !o.stalled; ++step) {
        const http::Action action = sequence.next();
        o.actions.push_back(action.kind);
        o.last = action.kind;
        switch (action.kind) {
          case Kind::read: {
            // One read per wake, as on a loop: the next read with nothing of
            // a request held parks, and the next bytes wake it.
            if (action.idle && !std::exchange(mayRead, false)) {
              ++o.parks;
              holding.idle();
              holding.acquire();
              mayRead = true;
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
          case Kind::write:
            sendAll(*holding.ws, o.written);
            break;
          case Kind::budget: {
            http::Holding::Wait wait(holding, action.extra, false);
            if (wait.first() == http::Holding::Wait::Step::granted) {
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
            sequence.handle(peer);
            o.faults += sequence.takeFault();
            break;
          case Kind::frame:
            sequence.frame(peer);
            break;
          case Kind::close:
            sendAll(*holding.ws, o.written);
            o.ended = true;
            break;
          case Kind::closeAfterPause:
            // The socket takes everything here, with `once` too.
            sendAll(*holding.ws, o.written);
            o.ended = true;
            break;
        }
      }
      o.chargedAtEnd = holding.charged();
      holding.release();
      o.usedAfterRelease = budget.used();
    }
    memory.end();
  }
  o.allowancesAfterEnd = budget.allowances();
  return o;
}

}  // namespace testdriver
