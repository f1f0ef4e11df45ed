// SPDX-License-Identifier: Apache-2.0
// The serving sequence of one connection: each stage of a request decides
// what comes next and asks its driver for the bytes, writes, budget and work
// it needs.
#include "http/serving/sequence.hpp"

#include <execinfo.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <utility>

#include "http/answer/response.hpp"
#include "http/answer/response_writer.hpp"
#include "http/head/request_head.hpp"
#include "http/request/form_body.hpp"

namespace http {

namespace {

using Kind = Action::Kind;

// Upper bound of the trace kept when a handler faults, and of its frames.
constexpr std::size_t maxTraceBytes = 65536;
constexpr int maxTraceFrames = 64;
// Text of body read failures, as the form decoder shows them.
constexpr std::string_view unexpectedEof = "unexpected EOF";
constexpr std::string_view malformedChunked = "malformed chunked encoding";

std::string currentTrace() {
  void* frames[maxTraceFrames];
  int count = ::backtrace(frames, maxTraceFrames);
  std::string trace;
  char** symbols = ::backtrace_symbols(frames, count);
  for (int i = 0; i < count; ++i) {
    std::string line = symbols ? symbols[i] : "?";
    if (trace.size() + line.size() + 1 > maxTraceBytes) break;
    trace.append(line).push_back('\n');
  }
  std::free(symbols);
  return trace;
}

// Body bytes appended to a buffer that has room for them.
class BufferSink final : public BodySink {
 public:
  explicit BufferSink(ByteBuffer& buffer) : buffer_(buffer) {}
  void append(std::string_view bytes) override {
    std::memcpy(buffer_.data.get() + buffer_.end, bytes.data(), bytes.size());
    buffer_.received(bytes.size());
  }

 private:
  ByteBuffer& buffer_;
};

// The handler's writes into the answer's body. On the loop the memory is
// charged once the answer is built; on a worker it is taken before it grows,
// and an answer that needs more than the budget has at once drops the rest:
// it is built again once the budget has been had.
//
// On the loop a short body goes straight into `out`, behind room for its
// head, so that framing it copies only the head; a body that grows past
// what is framed with a length moves to `body`, and goes on there.
class AnswerWriter final : public ResponseWriter {
 public:
  AnswerWriter(Holding& memory, bool offLoop, bool& granted, std::size_t& needs)
      : memory_(memory), offLoop_(offLoop), granted_(granted), needs_(needs) {}
  void write(std::string_view bytes) override {
    if (inOut(bytes.size())) {
      out().append(bytes);
    } else if (room(bytes.size())) {
      body().append(bytes);
    }
  }
  void writeInPlace(std::size_t size, const std::function<void(char*)>& fill) override {
    if (inOut(size)) {
      fillBehind(out(), size, fill);
    } else if (room(size)) {
      fillBehind(body(), size, fill);
    }
  }
  void reserve(std::size_t total) override {
    if (total > bodyHoldBytes) {
      apart_ = true;
      memory_.ws->moveBodyApart();
    } else if (inOut(0)) {
      out().reserve(memory_.ws->bodyAt + total);
      return;
    }
    if (total <= body().capacity()) return;
    if (offLoop_) {
      room(total - body().size(), true);
    } else {
      body().reserve(total);
    }
  }
  void contentType(std::string_view type) override { memory_.ws->answer.contentType = type; }

 private:
  Holding& memory_;
  const bool offLoop_;
  bool& granted_;       // the budget asked for when it was built last was had
  std::size_t& needs_;  // what it waits for of the budget, once it does
  bool apart_ = false;  // the body was said to be too long for `out`

  std::string& body() { return memory_.ws->body; }
  std::string& out() { return memory_.ws->out; }
  static void fillBehind(std::string& to, std::size_t size,
                         const std::function<void(char*)>& fill) {
    const std::size_t at = to.size();
    to.resize(at + size);
    fill(to.data() + at);
  }
  // Whether `n` more bytes go into `out`: on the loop, while the body stays
  // short. The first such write leaves the room for the head.
  bool inOut(std::size_t n) {
    if (offLoop_ || apart_) return false;
    Workspace& w = *memory_.ws;
    if (w.bodyAt == std::string::npos) {
      if (!w.body.empty() || n > bodyHoldBytes) return false;
      w.headAt = w.out.size();
      w.bodyAt = w.headAt + likelyHeadBytes();
      w.out.resize(w.bodyAt);
    }
    if (w.out.size() - w.bodyAt + n <= bodyHoldBytes) return true;
    w.moveBodyApart();
    return false;
  }
  // Whether `n` more bytes may be written; off the loop, their memory is had
  // first: a spare answer lent for it when it is large enough, else from the
  // budget, if it has it now.
  bool room(std::size_t n, bool exact = false) {
    if (!offLoop_) return true;
    if (needs_ > 0) return false;
    std::string& spare = memory_.ws->spareAnswer;
    if (body().capacity() - body().size() < n && spare.capacity() >= body().size() + n) {
      spare.assign(body());
      body().swap(spare);
    }
    needs_ = memory_.roomInAnswer(body(), n, granted_, exact);
    return needs_ == 0;
  }
};

}  // namespace

struct Sequence::HeadFound {
  // needsBudget: the head's parsed form needs `extra` bytes of budget first;
  // needsParse: the head is long enough to be parsed on a worker.
  enum Status { complete, needMore, tooLarge, bad, needsBudget, needsParse } status;
  std::size_t end = 0;
  std::size_t extra = 0;
};

Action Sequence::next() {
  Action action{Kind::close};
  while (!step(action)) {
  }
  return action;
}

// One stage: true with the action to carry out, false to go on at once.
[[gnu::always_inline]] inline bool Sequence::step(Action& action) {
  // A request whose bytes are all here goes from stage to stage in one pass.
  switch (stage_) {
    case Stage::between:
      // Answers pile up: they go out before further requests are served.
      if (!memory_.roomForAnswers()) {
        action = {Kind::write};
        return true;
      }
      stage_ = Stage::head;
      [[fallthrough]];
    case Stage::head:
      if (onHead(action)) return true;
      if (stage_ != Stage::planned) return false;
      [[fallthrough]];
    case Stage::planned:
      if (onPlanned(action)) return true;
      if (stage_ != Stage::handling) return false;
      [[fallthrough]];
    case Stage::handling:
      return onHandling(action);
    case Stage::handled:
      if (onHandled(action)) return true;
      if (stage_ != Stage::framing) return false;
      [[fallthrough]];
    case Stage::framing:
    case Stage::framed:
      return onFraming(action);
    case Stage::parsing:
      if (parsedOk_) {
        stage_ = Stage::planned;
        return false;
      }
      appendPlainAnswer(ws().out, Status::badRequest);
      return closeWith(After::close, action);
    case Stage::body:
    case Stage::dropping:
      return onBody(action);
    case Stage::evicted:
      return onEvicted(action);
    case Stage::ended:
      action = {Kind::close};
      return true;
  }
  return true;
}

[[gnu::always_inline]] inline bool Sequence::onHandling(Action& action) {
  // A large request is answered on a worker, its memory taken before it is built.
  offLoop_ = workers_ && headLength_ + ws().request.body.size() > offloadFrom;
  if (offLoop_) {
    // A spare answer's memory is lent for the answer, counted as the
    // connection's allowance until the answer takes it.
    ws().spareAnswer = memory_.pools().takeAnswer();
    memory_.syncAllowance();
  }
  handled_ = gaveWay_ = false;
  stage_ = Stage::handled;
  action = {Kind::handle};
  action.offLoop = offLoop_;
  return true;
}

// Reports.

void Sequence::received(std::size_t n) {
  headSought_ = false;
  if (readDirect_) {
    bodyOut_->received(n);
    body_.tookDirect(n);
    Request& request = ws().request;
    if (request.formBody.reads) request.bodyEscapes.extend(bodyOut_->view());
  } else {
    memory_.in.received(n);
  }
}

void Sequence::readEnded() {
  readFailed_ = true;
  // The peer closed or failed between requests: whatever it began is dropped.
  if (stage_ == Stage::head) stage_ = Stage::ended;
}

void Sequence::writeFailed() {
  writeFailed_ = true;
  if (stage_ == Stage::between || stage_ == Stage::head) stage_ = Stage::ended;
}

void Sequence::evict(bool answerCut) {
  if (stage_ == Stage::ended) return;
  stage_ = Stage::evicted;
  // The answers are gone with the cut: no other answer goes inside one.
  if (answerCut) ws().dropAnswers();
  writeFailed_ = writeFailed_ || answerCut;
}

bool Sequence::onEvicted(Action& action) {
  // The memory goes back first; the answer is tried once, without waiting.
  // A large answer on its way is sent from its body, which nothing can
  // follow: the 503 would go inside it, so the connection ends after the
  // bytes already due, as many as go out now, and no answer is cut by another.
  Workspace& w = ws();
  const bool keepAnswers = w.bodyFollows || writeFailed_;
  memory_.letGoOfRequest(keepAnswers);
  if (!keepAnswers) appendPlainAnswer(w.out, Status::serviceUnavailable);
  stage_ = Stage::ended;
  action = {Kind::closeAfterPause};
  action.once = true;
  return true;
}

bool Sequence::closeWith(After after, Action& action) {
  stage_ = Stage::ended;
  action = {after == After::closeAfterPause ? Kind::closeAfterPause : Kind::close};
  return true;
}

bool Sequence::askBudget(std::size_t extra, Action& action, bool answering, std::size_t comesTo) {
  action = {Kind::budget};
  action.extra = extra;
  action.answering = answering;
  action.comesTo = comesTo;
  return true;
}

// A read of up to `room` bytes behind `buffer`'s end; `direct`: into the
// request body.
void Sequence::readInto(ByteBuffer& buffer, std::size_t room, bool direct, Action& action) {
  readDirect_ = direct;
  action = {Kind::read};
  action.into = buffer.data.get() + buffer.end;
  action.room = room;
  action.resident = buffer.residentBeforeRead(room);
}

// The head.

[[gnu::always_inline]] inline bool Sequence::onHead(Action& action) {
  // Bytes that held no head yet hold none until more arrive.
  if (headSought_) return readForHead(action);
  const HeadFound head = findHead();
  switch (head.status) {
    case HeadFound::needMore:
      headSought_ = true;
      return readForHead(action);
    case HeadFound::tooLarge:
      appendPlainAnswer(ws().out, Status::headerFieldsTooLarge);
      return closeWith(After::closeAfterPause, action);
    case HeadFound::bad:
      appendPlainAnswer(ws().out, Status::badRequest);
      return closeWith(After::close, action);
    case HeadFound::needsBudget:
      return askBudget(head.extra, action);
    case HeadFound::needsParse:
      headLength_ = head.end;
      stage_ = Stage::parsing;
      action = {Kind::parse};
      return true;
    case HeadFound::complete:
      headLength_ = head.end;
      stage_ = Stage::planned;
      return false;
  }
  return false;
}

bool Sequence::readForHead(Action& action) {
  // Answers to the requests before go out before waiting on the peer.
  if (ws().unsentBytes() > 0) {
    action = {Kind::write};
    return true;
  }
  if (readFailed_) return closeWith(After::close, action);
  ByteBuffer& in = memory_.in;
  const bool idle = !memory_.needsRoom();
  if (idle) {
    // A partial request within the allowance: the connection may wait parked.
    if (in.capacity == in.end) in.reserveTail(1);
  } else if (const std::size_t extra = memory_.roomForHead(granted_); extra > 0) {
    // Where the head ends is not known: it may come to the largest there is.
    return askBudget(extra, action, false, maxHeadBytes);
  }
  readInto(in, in.capacity - in.end, false, action);
  action.idle = idle;
  return true;
}

Sequence::HeadFound Sequence::findHead() {
  ByteBuffer& in = memory_.in;
  // Blank lines between requests are ignored.
  while (!in.empty() && (in.data[in.begin] == '\r' || in.data[in.begin] == '\n')) {
    if (in.data[in.begin] == '\r' && (in.size() < 2 || in.data[in.begin + 1] != '\n')) break;
    in.consume(in.data[in.begin] == '\r' ? 2 : 1);
  }
  if (in.empty()) return {HeadFound::needMore};
  const std::string_view data = in.view();
  // The search goes on where it stopped, and once the head is found it is
  // not searched again while its parsed form waits for budget: the bytes of
  // a head are looked at by this search and by its parse, no more.
  std::size_t end = headEnd_;
  if (end == 0 && search_.next == 0) {
    // A head short enough to need no budget for its parsed form is parsed
    // at once, the parse finding its end; else the search for the end goes
    // on where the parse stopped, and a bad head is answered once it ends.
    const HeadResult parsed = parseRequestHead(data.substr(0, headCountedFrom), ws().head, search_);
    if (parsed.status == HeadStatus::complete) {
      detached_ = false;
      return {HeadFound::complete, parsed.length};
    }
  }
  if (end == 0) {
    end = findHeadEnd(data, search_);
    if (end == std::string_view::npos) {
      return {data.size() >= maxHeadBytes ? HeadFound::tooLarge : HeadFound::needMore};
    }
  }
  if (end > maxHeadBytes) return {HeadFound::tooLarge};
  const std::string_view bytes = data.substr(0, end);
  if (const std::size_t extra =
          memory_.roomForParsedHead(end, search_.lineFeeds, search_.firstLineFeed, granted_)) {
    headEnd_ = end;
    return {HeadFound::needsBudget, end, extra};
  }
  headEnd_ = 0;
  search_ = {};
  detached_ = false;
  if (end > parseAwayFrom && workers_) return {HeadFound::needsParse, end};
  if (parseRequestHead(bytes, ws().head).status != HeadStatus::complete) return {HeadFound::bad};
  return {HeadFound::complete, end};
}

void Sequence::parseHead() {
  const std::string_view bytes = memory_.in.view().substr(0, headLength_);
  parsedOk_ = parseRequestHead(bytes, ws().head).status == HeadStatus::complete;
}

// The plan for the head just found, which the request views; the request
// takes from the plan what its form makes of the body.
[[gnu::always_inline]] inline void Sequence::plan() {
  Workspace& w = ws();
  w.request.reset();
  w.plan = planRequest(w.head, router_);
  w.answer = w.plan.response;
  w.request.formBody = w.plan.formBody;
}

// Before the read buffer moves, the head's bytes are copied and its views
// moved onto the copy.
void Sequence::detachHead() {
  if (detached_) return;
  Workspace& w = ws();
  w.headCopy.assign(w.headBytes);
  w.head.rebase(w.headBytes, w.headCopy.data());
  detached_ = true;
}

[[gnu::always_inline]] inline bool Sequence::onPlanned(Action& action) {
  plan();
  Workspace& w = ws();
  const Plan& planned = w.plan;
  switch (planned.route) {
    case Route::badFraming:
      appendPlainAnswer(w.out, Status::badRequest);
      return closeWith(After::close, action);
    case Route::refused:
      appendPlainAnswer(w.out, Status::badRequest, planned.refusal);
      return closeWith(After::close, action);
    case Route::expectationFailed:
      appendResponse(w.out, planned.response, {});
      return closeWith(After::close, action);
    default:
      break;
  }
  // The head's bytes stay where they are until the buffer moves.
  ByteBuffer& in = memory_.in;
  w.headBytes = {in.data.get() + in.begin, headLength_};
  in.consume(headLength_);
  body_.start(planned.framing, planned.interim);
  bodyAfter_ = After::keep;
  bodyError_.clear();
  answersBefore_ = w.out.size();
  startBody();
  return false;
}

// The body.

// Reads and drops the body up to `limit` bytes, then goes on at `then`.
void Sequence::startDrop(std::uint64_t limit, Stage then) {
  body_.setLimit(limit);
  bodyOut_ = nullptr;
  afterDrop_ = then;
  stage_ = Stage::dropping;
}

[[gnu::always_inline]] inline void Sequence::startBody() {
  Workspace& w = ws();
  const Plan& planned = w.plan;
  stage_ = Stage::handling;
  if (planned.body == BodyUse::drop) {
    startDrop(planned.bodyLimit, Stage::handling);
  } else if (planned.body == BodyUse::forHandler) {
    body_.setLimit(planned.bodyLimit);
    if (body_.takeInterim()) w.out.append(continueAnswer);
    ByteBuffer& in = memory_.in;
    if (!body_.chunked() && in.size() >= body_.remaining()) {
      // The whole body is here already: the form reads it in place.
      const std::size_t n = body_.maxOutput(in.size());
      w.request.body = {in.data.get() + in.begin, n};
      in.consume(body_.feed(in.view(), nullptr));
      return;
    }
    bodyOut_ = &w.requestBody;
    bodyOut_->begin = bodyOut_->end = 0;
    w.request.bodyEscapes = {};
    if (!w.bodyCharged) {
      memory_.chargeRequestBody(!body_.chunked() && body_.remaining() > bodyAllowance);
    }
    stage_ = Stage::body;
  }
}

bool Sequence::onBody(Action& action) {
  const BodyRead read = readBody(action);
  if (read == BodyRead::more) return true;
  Request& request = ws().request;
  if (stage_ == Stage::dropping) {
    bodyAfter_ = afterDrop(body_.status(), read == BodyRead::failed);
    stage_ = afterDrop_;
    return false;
  }
  if (read == BodyRead::failed) {
    request.bodyError = bodyError_;
  } else {
    request.body = bodyOut_->view();
  }
  stage_ = Stage::handling;
  return false;
}

// Reads the rest of the body, into bodyOut_ or dropping it, until it ends or
// reaches the reader's limit; its memory grows with the bytes that arrive,
// within the budget.
Sequence::BodyRead Sequence::readBody(Action& action) {
  if (body_.takeInterim()) ws().out.append(continueAnswer);
  if (!memory_.in.empty() && !feedBody(action)) return BodyRead::more;
  switch (body_.status()) {
    case BodyReader::Status::bad:
      bodyError_ = malformedChunked;
      return BodyRead::failed;
    case BodyReader::Status::limit:
      return BodyRead::limit;
    case BodyReader::Status::done:
      return BodyRead::done;
    case BodyReader::Status::needMore:
      break;
  }
  // More bytes are needed: answers go out first.
  if (readFailed_ || writeFailed_) {
    bodyError_ = unexpectedEof;
    return BodyRead::failed;
  }
  if (ws().unsentBytes() > 0) {
    action = {Kind::write};
  } else {
    askForBody(action);
  }
  return BodyRead::more;
}

// Feeds the buffered bytes to the body; false with the budget to wait for
// first, when its buffer has to grow.
bool Sequence::feedBody(Action& action) {
  ByteBuffer& in = memory_.in;
  ByteBuffer* out = bodyOut_;
  if (!out) {
    in.consume(body_.feed(in.view(), nullptr));
    return true;
  }
  const std::size_t n = body_.maxOutput(in.size());
  const std::size_t most = body_.chunked() ? SIZE_MAX : out->size() + n;
  if (const std::size_t extra =
          memory_.roomFor(*out, n, most, bodyAllowance, granted_, expectedBody(*out))) {
    askBudget(extra, action, false, bodyComesTo(*out));
    return false;
  }
  BufferSink sink(*out);
  in.consume(body_.feed(in.view(), &sink));
  return true;
}

// What a body of known length comes to in `out`, when that is within what a
// body's memory is kept to: its memory then grows that far without moving.
std::size_t Sequence::expectedBody(const ByteBuffer& out) const {
  if (body_.chunked()) return 0;
  const std::uint64_t expected = out.size() + body_.remaining();
  return expected <= maxRetainedBodyBytes ? static_cast<std::size_t>(expected) : 0;
}

// What the body's memory comes to once it is all read: its announced length,
// or, chunked, the most a form body may be.
std::size_t Sequence::bodyComesTo(const ByteBuffer& out) const {
  if (body_.chunked()) return maxFormBodyBytes;
  return static_cast<std::size_t>(
      std::min<std::uint64_t>(out.size() + body_.remaining(), maxFormBodyBytes));
}

// Where the next bytes of the body are read: a long body straight into its
// destination, else into the read buffer.
void Sequence::askForBody(Action& action) {
  ByteBuffer& in = memory_.in;
  ByteBuffer* out = bodyOut_;
  if (const std::uint64_t direct = out ? body_.directWant() : 0; direct > 0) {
    const auto want = static_cast<std::size_t>(direct);
    if (const std::size_t extra = memory_.roomFor(*out, 1, out->size() + want, bodyAllowance,
                                                  granted_, expectedBody(*out))) {
      askBudget(extra, action, false, bodyComesTo(*out));
      return;
    }
    readInto(*out, std::min({out->capacity - out->end, want, maxBodyRead}), true, action);
    return;
  }
  // The read buffer may move: the head leaves it first.
  detachHead();
  in.reserveTail(readBufferBytes);
  memory_.settle();
  std::size_t room = in.capacity - in.end;
  if (!body_.chunked()) {
    room = static_cast<std::size_t>(std::min<std::uint64_t>(room, body_.remaining()));
  }
  readInto(in, room, false, action);
}

// The answer.

void Sequence::handle() {
  Workspace& w = ws();
  const Plan& planned = w.plan;
  w.body.clear();
  w.bodyAt = std::string::npos;
  w.extraHeaders.clear();
  if (planned.route != Route::handler) {
    writeOwnAnswer(planned, w.head, w.answer, w.extraHeaders, w.body, w.location);
    handled_ = true;
    return;
  }
  answerNeeds_ = 0;
  AnswerWriter writer(memory_, offLoop_, granted_, answerNeeds_);
  try {
    (*planned.handler)(writer, w.request);
    handled_ = true;
  } catch (const std::exception& e) {
    fault_ = std::string(e.what()) + "\n" + currentTrace();
  } catch (...) {
    fault_ = "unknown exception\n" + currentTrace();
  }
}

[[gnu::always_inline]] inline bool Sequence::onHandled(Action& action) {
  Workspace& w = ws();
  if (offLoop_) {
    memory_.settle();
    memory_.pools().giveAnswer(w.spareAnswer);
    memory_.pools().letGo(w.spareAnswer);  // what the answer left of its own, if anything
    memory_.syncAllowance();
    if (gaveWay_) {
      evict(false);
      return false;
    }
    if (answerNeeds_ > 0 && handled_) {
      // Built again once its memory is had.
      stage_ = Stage::handling;
      return askBudget(answerNeeds_, action, true);
    }
  }
  if (!handled_) {
    // Answers sent meanwhile are gone from `out`; what this request added goes.
    w.out.resize(std::min(w.out.size(), answersBefore_));
    w.bodyAt = std::string::npos;
    stage_ = Stage::ended;
    return false;
  }
  // What is left of the request body is settled before the answer goes out,
  // unless the connection closes already.
  stage_ = Stage::framing;
  if (bodyAfter_ != After::keep) return false;
  const Settle rest = settleRest(w.plan, body_);
  if (rest.drop) {
    // The answers before go out while the rest is read: this one waits apart.
    w.moveBodyApart();
    startDrop(rest.dropLimit, Stage::framing);
  } else {
    bodyAfter_ = rest.after;
  }
  return false;
}

[[gnu::always_inline]] inline bool Sequence::onFraming(Action& action) {
  if (stage_ == Stage::framing) {
    decide();
    if (offLoop_) {
      stage_ = Stage::framed;
      action = {Kind::frame};
      return true;
    }
    finish();
  } else {
    memory_.settle();
    if (answerNeeds_ > 0) {
      // Framed again once its memory is had.
      stage_ = Stage::framing;
      return askBudget(answerNeeds_, action, true);
    }
  }
  if (verdict_ == After::keep) {
    stage_ = Stage::between;
    return false;
  }
  return closeWith(verdict_, action);
}

// Keep or close, once the answer is built: the answer's head says it.
[[gnu::always_inline]] inline void Sequence::decide() {
  Workspace& w = ws();
  w.answer.extraHeaders = w.extraHeaders;
  const std::size_t bodySize =
      w.bodyAt != std::string::npos ? w.out.size() - w.bodyAt : w.body.size();
  verdict_ = keepOrClose(w.plan, bodyAfter_, body_.done(), framingCloses(w.answer, bodySize));
  w.answer.close = verdict_ != After::keep;
}

// Appends the framed answer.
[[gnu::always_inline]] inline void Sequence::finish() {
  Workspace& w = ws();
  if (w.bodyAt != std::string::npos) {
    const std::size_t bodyAt = std::exchange(w.bodyAt, std::string::npos);
    frameInPlace(w.out, w.headAt, bodyAt, w.answer);
  } else {
    appendResponse(w.out, w.answer, w.body);
  }
}

void Sequence::frame() {
  Workspace& w = ws();
  // A short body is copied behind its head; a long one is sent from where it
  // was built.
  const bool apart = w.body.size() > answerRoom;
  const std::size_t copied = apart ? 0 : w.body.size();
  answerNeeds_ =
      memory_.roomInAnswer(w.out, copied + w.extraHeaders.size() + framingRoom, granted_);
  if (answerNeeds_ > 0) return;
  if (!apart) {
    finish();
  } else {
    const FramedHead framed = appendResponseHead(w.out, w.answer, w.body);
    w.bodyFollows = framed.sendBody;
    w.bodyEnd = framed.end;
  }
  // Else the body's memory goes back once the loop settles the charge.
  if (!w.bodyFollows) std::string().swap(w.body);
}

}  // namespace http
