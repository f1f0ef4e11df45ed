// SPDX-License-Identifier: Apache-2.0
#pragma once
// The life of the requests on one connection, as a state machine over bytes
// in and actions out: find the head, plan, the interim answer, read or drop
// the body, call the handler, settle the rest, frame the answer, keep or
// close. No socket, timer or wait here: the connection's driver carries
// each action out and reports back.

#include <cstddef>
#include <cstdint>
#include <string>

#include "http/body/body_reader.hpp"
#include "http/head/request_head.hpp"
#include "http/memory/holding.hpp"
#include "http/request/request_plan.hpp"
#include "http/request/router.hpp"

namespace http {

// What the driver does next.
struct Action {
  enum class Kind : std::uint8_t {
    read,             // reads up to `room` bytes into `into`: received(n), or readEnded()
    write,            // sends every answer byte due (Workspace::unsent), or writeFailed()
    budget,           // waits for `extra` bytes of budget (BudgetWait, for an answer being
                      // built with `answering`): granted(), or evict()
    parse,            // runs parseHead() on the server's workers
    handle,           // runs handle(), on the workers with `offLoop`, else at once
    frame,            // runs frame() on the workers
    close,            // sends the answers due, then closes
    closeAfterPause,  // sends the answers due (with `once`, what goes at once), shuts
                      // the sending side, and closes after a pause
  };
  Kind kind;
  bool idle = false;       // read: no request is under way, nothing is held for one
  bool offLoop = false;    // handle
  bool once = false;       // closeAfterPause
  bool answering = false;  // budget: the peer waits for the answer that needs it
  char* into = nullptr;
  std::size_t room = 0;
  std::size_t resident = 0;  // read: how much of `room` is resident memory already
  std::size_t extra = 0;
  std::size_t comesTo = 0;  // budget: what the request is to hold once it has what it announced
};

// The driver's side of reading: the bytes a report of the peer's socket
// announced are read once; after that, a read with nothing of a request
// held waits parked for the next report instead, so that every connection
// with bytes waiting has its read in each round of the loop.
class ReadTurn {
 public:
  // The peer's bytes were reported: one read may go ahead.
  void woken() { mayRead_ = true; }
  // Before carrying out a read action: true when it is to wait parked instead.
  bool parks(const Action& read) {
    if (read.idle && !mayRead_) return true;
    mayRead_ = false;
    return false;
  }

 private:
  bool mayRead_ = false;
};

// A request whose head and body together are larger than this is answered on
// the server's workers rather than on its loop: up to about a megabyte, the
// page costs a millisecond or so; beyond it, what it costs grows with the
// bytes (a refused value is escaped into up to five times its size).
inline constexpr std::size_t offloadFrom = 1024 * 1024 + 64 * 1024;
// A head longer than this is parsed on the workers, off the loop: a head of
// hundreds of thousands of fields takes milliseconds to parse.
inline constexpr std::size_t parseAwayFrom = 64 * 1024;
// Room for the framing around a body: status line, header fields, chunk size
// and end, beyond the extra header lines.
inline constexpr std::size_t framingRoom = 4 * 1024;
// A body is read at most this much at a time: a loop's round of reads over
// many large bodies stays short, and the requests beside them wait little.
inline constexpr std::size_t maxBodyRead = 256 * 1024;

// The serving sequence of one connection: what it asks its driver to do
// next (next), and what it is told of what became of it.
class Sequence {
 public:
  // `workers`: whether there are workers to run long work on.
  Sequence(Holding& memory, const Router& router, bool workers)
      : memory_(memory), router_(router), workers_(workers) {}
  Sequence(const Sequence&) = delete;
  Sequence& operator=(const Sequence&) = delete;

  // What to do next; the memory is acquired.
  Action next();

  // What became of the last action.
  void received(std::size_t n);
  void readEnded();
  void writeFailed();
  void granted() { granted_ = true; }
  // The connection is ended to free memory for others; `answerCut` when that
  // cut an answer being written.
  void evict(bool answerCut);

  // Work the driver runs where the action says. An answer built on a worker
  // that needs more memory than the budget has at once stops there, and is
  // built again once the budget action that follows has had it.
  void parseHead();
  void handle();
  void frame();
  // Instead of handle(): the peer left while its request waited for a worker,
  // and is not answered.
  void peerLeft() { gaveWay_ = true; }
  // The text of a handler's fault, which the driver logs.
  bool faulted() const { return !fault_.empty(); }
  std::string takeFault() {
    std::string fault;
    fault.swap(fault_);
    return fault;
  }

 private:
  // Where the sequence stands with the request under way.
  enum class Stage : std::uint8_t {
    between,   // before the next request: answers piled up go out first
    head,      // finding the next head in the bytes read
    parsing,   // a long head being parsed on a worker
    planned,   // the head parsed: its plan made and its body begun
    body,      // reading the body for the handler
    dropping,  // reading and dropping a body, then going on at afterDrop_
    handling,  // the handler (or the server's own answer) to be run
    handled,   // it has run: what it left to be seen to, the rest of the body settled
    framing,   // the answer to be framed behind the answers before it
    framed,    // framed on a worker: whether it had the memory to be seen to
    evicted,   // ended to free memory: its memory goes back, a 503 unless an answer was cut
    ended,     // nothing more: the connection closes
  };
  enum class BodyRead : std::uint8_t { more, done, limit, failed };
  struct HeadFound;

  Holding& memory_;
  const Router& router_;
  const bool workers_;
  Stage stage_ = Stage::between;
  bool granted_ = false;      // the budget asked for last was had, for the step that asked
  bool headSought_ = false;   // no head was found in the bytes here now: none until more come
  bool readFailed_ = false;   // the peer's stream ended: nothing more comes
  bool writeFailed_ = false;  // a write failed: nothing more goes out
  bool readDirect_ = false;   // the read under way goes into the request body
  bool detached_ = false;     // the head is copied out of the read buffer
  bool parsedOk_ = false;     // the head parsed on a worker is complete
  bool offLoop_ = false;      // this request's answer is built on the workers
  bool handled_ = false;      // the handler ran to its end, without a fault
  bool gaveWay_ = false;      // the peer left before a worker built its answer: none is sent
  // What the request's body calls for (what dropping it, or leaving its
  // rest, leaves of the connection), and the verdict on the connection once
  // its answer is framed (keepOrClose); the only two places that hold them.
  After bodyAfter_ = After::keep;
  After verdict_ = After::keep;
  Stage afterDrop_ = Stage::handling;  // where a drop goes on
  HeadSearch search_;                  // of a partial head, how far it was searched
  std::size_t headEnd_ = 0;            // a head found whose parsed form waits for budget; else 0
  std::size_t headLength_ = 0;         // of the head under way
  std::size_t answersBefore_ = 0;      // the answers' size before this request's
  // What an answer being built on a worker needs of the budget before it is
  // built again; 0 while it needs nothing.
  std::size_t answerNeeds_ = 0;
  BodyReader body_;
  ByteBuffer* bodyOut_ = nullptr;  // where the body goes, or dropped
  std::string bodyError_;
  std::string fault_;

  Workspace& ws() { return *memory_.ws; }
  bool step(Action& action);
  bool onHead(Action& action);
  bool readForHead(Action& action);
  HeadFound findHead();
  bool onPlanned(Action& action);
  void plan();
  void startBody();
  void startDrop(std::uint64_t limit, Stage then);
  bool onBody(Action& action);
  BodyRead readBody(Action& action);
  bool feedBody(Action& action);
  void askForBody(Action& action);
  std::size_t expectedBody(const ByteBuffer& out) const;
  std::size_t bodyComesTo(const ByteBuffer& out) const;
  bool onHandling(Action& action);
  bool onHandled(Action& action);
  bool onFraming(Action& action);
  bool onEvicted(Action& action);
  bool closeWith(After after, Action& action);
  void decide();
  bool askBudget(std::size_t extra, Action& action, bool answering = false,
                 std::size_t comesTo = 0);
  void readInto(ByteBuffer& buffer, std::size_t room, bool direct, Action& action);
  void detachHead();
  void finish();
};

}  // namespace http
