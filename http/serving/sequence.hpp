// SPDX-License-Identifier: Apache-2.0
#pragma once
// The life of the requests on one connection, as a state machine over bytes
// in and actions out: find the head, plan, the interim answer, read or drop
// the body, call the handler, settle the rest, frame the answer, keep or
// close. No socket, timer or coroutine here: the connection's driver carries
// each action out and reports back.

#include <cstddef>
#include <cstdint>
#include <string>

#include "http/body/body_reader.hpp"
#include "http/memory/holding.hpp"
#include "http/request/request_plan.hpp"
#include "http/request/router.hpp"

namespace http {

// What the driver does next.
struct Action {
  enum class Kind : std::uint8_t {
    read,             // reads up to `room` bytes into `into`: received(n), or readEnded()
    write,            // sends every answer byte due (Workspace::unsent), or writeFailed()
    budget,           // waits for `extra` bytes of budget (Holding::Wait): granted(), or evict()
    parse,            // runs parseHead() on the server's workers
    handle,           // runs handle(), on the workers with `offLoop`, else at once
    frame,            // runs frame() on the workers
    close,            // sends the answers due, then closes
    closeAfterPause,  // sends the answers due (with `once`, what goes at once), shuts
                      // the sending side, and closes after a pause
  };
  Kind kind;
  bool idle = false;     // read: no request is under way, nothing is held for one
  bool offLoop = false;  // handle
  bool once = false;     // closeAfterPause
  char* into = nullptr;
  std::size_t room = 0;
  std::size_t resident = 0;  // read: how much of `room` is resident memory already
  std::size_t extra = 0;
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

class Sequence {
 public:
  // `workers`: whether there are workers to run long work on.
  Sequence(Holding& memory, const Router& router, bool workers)
      : memory_(memory), router_(router), workers_(workers) {}
  Sequence(const Sequence&) = delete;
  Sequence& operator=(const Sequence&) = delete;

  // What to do next; the memory is acquired.
  Action next();

  // A connection parked with part of a head keeps only how far the head was
  // searched; a sequence made afresh for its next bytes goes on from there.
  std::size_t searched() const { return scanned_; }
  void resumeSearch(std::size_t searched) { scanned_ = searched; }

  // What became of the last action.
  void received(std::size_t n);
  void readEnded();
  void writeFailed();
  void granted() { granted_ = true; }
  // The connection is ended to free memory for others; `answerCut` when that
  // cut an answer being written.
  void evict(bool answerCut);

  // Work the driver runs where the action says.
  void parseHead();
  void handle(const Peer& peer);
  void frame(const Peer& peer);
  // The text of a handler's fault, which the driver logs.
  bool faulted() const { return !fault_.empty(); }
  std::string takeFault() {
    std::string fault;
    fault.swap(fault_);
    return fault;
  }

 private:
  enum class Stage : std::uint8_t {
    between,   // before the next request
    head,      // finding its head
    parsing,   // a long head parsed on a worker
    planned,   // the head parsed
    body,      // reading the body for the handler
    dropping,  // reading and dropping a body
    handling,  // the handler to be called
    handled,
    framing,
    framed,  // framed on a worker
    evicted,
    ended,
  };
  enum class BodyRead : std::uint8_t { more, done, limit, failed };
  struct HeadFound;

  Holding& memory_;
  const Router& router_;
  const bool workers_;
  Stage stage_ = Stage::between;
  bool granted_ = false;     // the budget asked for last was had
  bool headSought_ = false;  // no head was found in the bytes here now
  bool readFailed_ = false;  // the peer's stream ended: nothing more comes
  bool writeFailed_ = false;
  bool readDirect_ = false;  // the read under way goes into the request body
  bool detached_ = false;    // the head is copied out of the read buffer
  bool parsedOk_ = false;
  bool offLoop_ = false;  // this request is served on the workers
  bool handled_ = false;
  bool gaveWay_ = false;
  bool framed_ = false;
  bool closes_ = false;
  After after_ = After::keep;
  Stage afterDrop_ = Stage::handling;  // where a drop goes on
  std::size_t scanned_ = 0;            // of a partial head, searched already
  std::size_t headLength_ = 0;
  std::size_t answersBefore_ = 0;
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
  bool onHandling(Action& action);
  bool onHandled(Action& action);
  bool onFraming(Action& action);
  bool onEvicted(Action& action);
  bool closeWith(After after, Action& action);
  void detachHead();
  bool respond();
  bool finish();
};

}  // namespace http
