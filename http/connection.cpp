// The drivers of a connection: the callback path that serves requests whose
// bytes are all here, and the coroutine path for those that must wait.

#include "http/connection.hpp"

#include <execinfo.h>
#include <unistd.h>

#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "http/connection_impl.hpp"
#include "http/logger.hpp"
#include "http/request.hpp"
#include "http/request_form.hpp"
#include "http/request_head.hpp"
#include "http/response.hpp"

namespace http {

void startConnection(Loop& loop, int fd, Watched watched) {
  conn::Connection::start(std::make_unique<conn::Connection>(loop, fd, watched));
}

namespace conn {

namespace {

// Pause between shutting the sending side and closing, so that the peer can
// read the answer before unread bytes make the close a reset.
constexpr auto closePause = std::chrono::milliseconds(500);
// Upper bound of the trace written when a handler faults, and of its frames.
constexpr std::size_t maxTraceBytes = 65536;
constexpr int maxTraceFrames = 64;
// Text of body read failures, as the form decoder shows them.
constexpr std::string_view unexpectedEof = "unexpected EOF";
constexpr std::string_view malformedChunked = "malformed chunked encoding";

std::string peerText(int fd) {
  tcp::endpoint peer;
  socklen_t length = static_cast<socklen_t>(peer.capacity());
  if (::getpeername(fd, peer.data(), &length) != 0) return "unknown peer";
  peer.resize(length);
  asio::ip::address address = peer.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  std::string text = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return text + ":" + std::to_string(peer.port());
}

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
    buffer_.end += bytes.size();
  }

 private:
  ByteBuffer& buffer_;
};

}  // namespace

// The handler's writes into the answer's body. On the loop the memory is
// charged once the answer is built; on a worker it is taken before it grows,
// and a connection that must give way drops the rest.
class AnswerWriter final : public ResponseWriter {
 public:
  explicit AnswerWriter(Connection& c) : c_(c) {}
  void write(std::string_view bytes) override {
    if (room(bytes.size())) body().append(bytes);
  }
  void writeInPlace(std::size_t size, const std::function<void(char*)>& fill) override {
    if (!room(size)) return;
    const std::size_t at = body().size();
    body().resize(at + size);
    fill(body().data() + at);
  }
  void reserve(std::size_t total) override {
    if (total <= body().capacity()) return;
    if (c_.offLoop_) {
      room(total - body().size(), true);
    } else {
      body().reserve(total);
    }
  }

 private:
  Connection& c_;

  std::string& body() { return c_.ws_->body; }
  // Whether `n` more bytes may be written; off the loop, their memory is had
  // first: a spare answer lent for it when it is large enough, else from the
  // budget.
  bool room(std::size_t n, bool exact = false) {
    if (!c_.offLoop_) return true;
    std::string& spare = c_.ws_->spareAnswer;
    if (body().capacity() - body().size() < n && spare.capacity() >= body().size() + n) {
      spare.assign(body());
      body().swap(spare);
    }
    if (!c_.gaveWay_ && !c_.roomInAnswer(body(), n, exact)) c_.gaveWay_ = true;
    return !c_.gaveWay_;
  }
};

// Bytes in and out.

bool Connection::writeNow() {
  Workspace& w = *ws_;
  Piece pieces[3];
  while (const std::size_t count = w.unsent(pieces, SIZE_MAX)) {
    ssize_t n;
    if (count == 1) {
      n = ::send(fd_, pieces[0].data, pieces[0].size, MSG_NOSIGNAL);
    } else {
      // A large body behind its head goes out in the same call.
      iovec parts[3];
      for (std::size_t i = 0; i < count; ++i) {
        parts[i] = {const_cast<char*>(pieces[i].data), pieces[i].size};
      }
      msghdr message{};
      message.msg_iov = parts;
      message.msg_iovlen = count;
      n = ::sendmsg(fd_, &message, MSG_NOSIGNAL);
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    w.sent(static_cast<std::size_t>(n));
  }
  w.dropAnswers();
  return true;
}

asio::awaitable<bool> Connection::flush() {
  if (!ws_ || ws_->unsentBytes() == 0) co_return true;
  // Large answers go out a piece at a time through the reactor, so that a
  // reader that keeps up does not keep the loop writing to it alone.
  if (ws_->unsentBytes() <= maxWriteAtOnce && writeNow()) co_return true;
  settle();
  Workspace& w = *ws_;
  Piece pieces[3];
  while (const std::size_t count = w.unsent(pieces, maxWriteAtOnce)) {
    std::array<asio::const_buffer, 3> parts;
    for (std::size_t i = 0; i < count; ++i) parts[i] = asio::buffer(pieces[i].data, pieces[i].size);
    armWatch(Waiting::write);
    auto [ec, n] = co_await socket_.async_write_some(parts, useTuple);
    disarmWatch();
    if (ec) {
      w.dropAnswers();
      co_return false;
    }
    w.sent(n);
    progressed();
  }
  co_return true;
}

asio::awaitable<void> Connection::closeWithPause() {
  asio::error_code ec;
  socket_.shutdown(Socket::shutdown_send, ec);
  asio::steady_timer timer(socket_.get_executor(), closePause);
  co_await timer.async_wait(useTuple);
  socket_.close(ec);
  fd_ = -1;
}

asio::awaitable<Connection::Step> Connection::answerAndClose(After after) {
  // The co_await stays out of the && : g++ 12 resumes such a frame at a bad point.
  bool sent = co_await flush();
  if (sent && after == After::closeAfterPause) co_await closeWithPause();
  co_return Step::close;
}

asio::awaitable<bool> Connection::readMore() {
  // Answers to the requests before go out before waiting on the peer.
  if (!co_await flush()) co_return false;
  if (in_.end == in_.capacity && in_.begin == 0) {
    // A head larger than the buffer: grow by half, as its bytes come.
    std::size_t grown = in_.capacity + std::max(in_.capacity / 2, readBufferBytes);
    if (!co_await waitForBudget(grown - in_.capacity)) co_return false;
  }
  in_.reserveTail(in_.end == in_.capacity ? std::max(in_.capacity / 2, readBufferBytes) : 1);
  settle();
  armWatch(Waiting::read);
  auto [ec, n] = co_await socket_.async_read_some(
      asio::buffer(in_.data.get() + in_.end, in_.capacity - in_.end), useTuple);
  disarmWatch();
  if (ec || n == 0) {
    readFailed_ = true;
    co_return false;
  }
  in_.end += n;
  progressed();
  co_return true;
}

// Reads the rest of the body, into `out` or dropping it, until it ends or
// reaches the reader's limit. Memory grows with the bytes that arrive, within
// the budget; a connection ended to free memory returns failed with evicted_.
asio::awaitable<BodyRead> Connection::readBody(BodyReader& body, ByteBuffer* out,
                                               std::string& error) {
  if (body.takeInterim()) ws_->out.append(continueAnswer);
  if (out && !ws_->bodyCharged) {
    // A spare body buffer kept from an earlier request serves a body announced
    // larger than the allowance when the budget takes it at once; otherwise it
    // goes, and the body's memory grows from nothing as its bytes arrive. No
    // request waits, nor holds budget, for a spare.
    const std::size_t extra = over(out->capacity, bodyAllowance);
    const bool large = !body.chunked() && body.remaining() > bodyAllowance;
    if (extra && large && loop_.budget().tryTake(extra, charged_ == 0)) {
      addCharge(extra);
    } else if (extra) {
      out->reset();
    }
    ws_->bodyCharged = true;
    settle();
  }
  std::optional<BufferSink> sink;
  if (out) sink.emplace(*out);
  for (;;) {
    if (!in_.empty()) {
      if (out) {
        const std::size_t n = body.maxOutput(in_.size());
        if (!co_await roomFor(*out, n, body.chunked() ? SIZE_MAX : out->size() + n,
                              bodyAllowance)) {
          co_return BodyRead::failed;
        }
      }
      in_.consume(body.feed(in_.view(), out ? &*sink : nullptr));
    }
    switch (body.status()) {
      case BodyReader::Status::bad:
        error = malformedChunked;
        co_return BodyRead::failed;
      case BodyReader::Status::limit:
        co_return BodyRead::limit;
      case BodyReader::Status::done:
        co_return BodyRead::done;
      case BodyReader::Status::needMore:
        break;
    }

    // More bytes are needed: the read buffer may move, answers must go out.
    if (readFailed_) {
      error = unexpectedEof;
      co_return BodyRead::failed;
    }
    if (!co_await flush()) {
      error = unexpectedEof;
      co_return BodyRead::failed;
    }
    char* into;
    std::size_t room;
    const std::uint64_t direct = out ? body.directWant() : 0;
    if (direct > 0) {
      // A long body is read straight into its destination.
      const auto want = static_cast<std::size_t>(direct);
      if (!co_await roomFor(*out, 1, out->size() + want, bodyAllowance)) {
        co_return BodyRead::failed;
      }
      into = out->data.get() + out->end;
      room = std::min({out->capacity - out->end, want, maxBodyRead});
    } else {
      in_.reserveTail(readBufferBytes);
      settle();
      into = in_.data.get() + in_.end;
      room = in_.capacity - in_.end;
      if (!body.chunked()) {
        room = static_cast<std::size_t>(std::min<std::uint64_t>(room, body.remaining()));
      }
    }
    armWatch(Waiting::read);
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(into, room), useTuple);
    disarmWatch();
    if (ec || n == 0) {
      readFailed_ = true;
      error = unexpectedEof;
      co_return BodyRead::failed;
    }
    progressed();
    if (direct > 0) {
      out->end += n;
      body.tookDirect(n);
    } else {
      in_.end += n;
    }
  }
}

// The request.

Connection::HeadFound Connection::findHead(bool granted, bool parseAway) {
  // Blank lines between requests are ignored.
  while (!in_.empty() && (in_.data[in_.begin] == '\r' || in_.data[in_.begin] == '\n')) {
    if (in_.data[in_.begin] == '\r' && (in_.size() < 2 || in_.data[in_.begin + 1] != '\n')) {
      break;
    }
    in_.consume(in_.data[in_.begin] == '\r' ? 2 : 1);
  }
  if (in_.empty()) return {HeadFound::needMore};
  std::string_view data = in_.view();
  const std::size_t end = findHeadEnd(data, scanned_ > 3 ? scanned_ - 3 : 0);
  if (end == std::string_view::npos) {
    scanned_ = data.size();
    return {data.size() >= maxHeadBytes ? HeadFound::tooLarge : HeadFound::needMore};
  }
  scanned_ = 0;
  if (end > maxHeadBytes) return {HeadFound::tooLarge};
  if (const std::size_t extra = roomForParsedHead(data.substr(0, end), granted); extra > 0) {
    return {HeadFound::needsBudget, end, extra};
  }
  detached_ = false;
  if (parseAway && end > parseAwayFrom && loop_.workers()) return {HeadFound::needsParse, end};
  if (parseRequestHead(data.substr(0, end), ws_->head).status != HeadStatus::complete) {
    return {HeadFound::bad};
  }
  return {HeadFound::complete, end};
}

// Makes room for the field list and decoded path of `head` before it is
// parsed: at most one field per line, and a path no longer than the first
// line. Returns the budget that must be waited for first, or 0 once the room
// is there.
std::size_t Connection::roomForParsedHead(std::string_view head, bool granted) {
  if (head.size() <= headCountedFrom) return 0;
  RequestHead& parsed = ws_->head;
  const std::size_t lines = static_cast<std::size_t>(std::count(head.begin(), head.end(), '\n'));
  const std::size_t firstLine = std::min(head.find('\n'), head.size());
  const std::size_t held = parsedHeadBytes(parsed);
  const std::size_t wanted = std::max(lines, parsed.headers.capacity()) * sizeof(Header) +
                             std::max(firstLine, parsed.decodedPath.capacity());
  const std::size_t extra = over(wanted, fieldAllowance) - over(held, fieldAllowance);
  if (extra > 0 && !granted) {
    if (!loop_.budget().tryTake(extra, charged_ == 0)) return extra;
    addCharge(extra);
  }
  parsed.headers.reserve(lines);
  parsed.decodedPath.reserve(firstLine);
  return 0;
}

// The plan for the head just found, which the request views; the request
// takes from the plan what its form makes of the body.
Plan& Connection::plan() {
  Request& request = ws_->request;
  request.reset();
  ws_->plan = planRequest(ws_->head, loop_.router());
  request.formBody = ws_->plan.formBody;
  return ws_->plan;
}

// Once the read buffer may move, the head's bytes are copied and its views
// moved onto the copy.
void Connection::detachHead() {
  if (detached_) return;
  Workspace& w = *ws_;
  w.headCopy.assign(w.headBytes);
  w.head.rebase(w.headBytes, w.headCopy.data());
  detached_ = true;
}

// Builds the answer's body and fields: the handler's, or the server's own.
// False when the handler faulted; the fault is logged.
bool Connection::respond(Plan& plan) {
  Workspace& w = *ws_;
  w.body.clear();
  w.extraHeaders.clear();
  if (plan.route != Route::handler) {
    writeOwnAnswer(plan, w.head, plan.response, w.extraHeaders, w.body, w.location);
    return true;
  }
  AnswerWriter writer(*this);
  try {
    (*plan.handler)(writer, w.request);
    return true;
  } catch (const std::exception& e) {
    logLine("http: handler fault serving " + peerText(fd_) + ": " + e.what() + "\n" +
            currentTrace());
  } catch (...) {
    logLine("http: handler fault serving " + peerText(fd_) + ": unknown exception\n" +
            currentTrace());
  }
  return false;
}

// Appends the framed answer; true when the connection closes after it.
bool Connection::finish(Plan& plan) {
  plan.response.extraHeaders = ws_->extraHeaders;
  return appendResponse(ws_->out, plan.response, ws_->body);
}

bool Connection::frameOffLoop(Plan& plan, bool& closes) {
  Workspace& w = *ws_;
  // A short body is copied behind its head; a long one is sent from where it
  // was built.
  const bool apart = w.body.size() > answerRoom;
  const std::size_t copied = apart ? 0 : w.body.size();
  if (!roomInAnswer(w.out, copied + w.extraHeaders.size() + framingRoom)) return false;
  if (!apart) {
    closes = finish(plan);
  } else {
    plan.response.extraHeaders = w.extraHeaders;
    const FramedHead framed = appendResponseHead(w.out, plan.response, w.body);
    closes = framed.close;
    w.bodyFollows = framed.sendBody;
    w.bodyEnd = framed.end;
  }
  // Else the body's memory goes back once the loop settles the charge.
  if (!w.bodyFollows) std::string().swap(w.body);
  return true;
}

asio::awaitable<void> Connection::answerOnWorkers(std::function<void()> job) {
  // Built here and handed over by name: g++ 12 loses a lambda that moves a
  // coroutine's parameter when it is built in the co_await expression.
  std::function<void()> offLoop = [this, &job] {
    offLoop_ = true;
    job();
    offLoop_ = false;
  };
  co_await onWorkers(std::move(offLoop));
  settle();
}

asio::awaitable<void> Connection::onWorkers(std::function<void()> job) {
  asio::steady_timer done(socket_.get_executor(), asio::steady_timer::time_point::max());
  Loop& loop = loop_;
  loop.workers()->run([&loop, &done, job = std::move(job)] {
    job();
    loop.runOnLoop([&done] { done.cancel(); });
  });
  co_await done.async_wait(useTuple);
}

// Serves the next request if its bytes are all buffered and nothing about it
// needs waiting; otherwise leaves it, planned, to the coroutine path.
Connection::Step Connection::serveBuffered() {
  Workspace& w = *ws_;
  const HeadFound head = findHead();
  if (head.status == HeadFound::needMore) return Step::needMore;
  if (head.status != HeadFound::complete) return Step::slow;
  Plan& planned = plan();
  const std::size_t buffered = in_.size() - head.end;
  if (!planned.servesWithoutWaiting(buffered)) {
    w.plannedHead = head.end;
    return Step::slow;
  }

  // From here on the request is served without waiting.
  in_.consume(head.end);
  const auto bodySize = static_cast<std::size_t>(planned.framing.length);
  if (planned.body == BodyUse::forHandler) w.request.body = {in_.data.get() + in_.begin, bodySize};
  in_.consume(bodySize);
  const std::size_t answersBefore = w.out.size();
  if (!respond(planned)) {
    w.out.resize(answersBefore);
    return Step::close;
  }
  return finish(planned) ? Step::close : Step::next;
}

// Reads and drops the body up to `limit` bytes; how the connection goes on.
asio::awaitable<After> Connection::dropBody(BodyReader& body, std::uint64_t limit) {
  detachHead();
  body.setLimit(limit);
  std::string error;
  BodyRead read = co_await readBody(body, nullptr, error);
  co_return afterDrop(body.status(), read == BodyRead::failed);
}

asio::awaitable<Connection::Step> Connection::serveOne() {
  Workspace& w = *ws_;
  if (w.plannedHead == 0) {
    HeadFound head = findHead(false, true);
    if (head.status == HeadFound::needsBudget) {
      if (!co_await waitForBudget(head.extra)) co_return co_await answerEvicted();
      head = findHead(true, true);
    }
    if (head.status == HeadFound::needsParse) {
      // A long head is parsed on a worker; its bytes stay where they are meanwhile.
      const std::string_view bytes = in_.view().substr(0, head.end);
      HeadStatus parsed = HeadStatus::bad;
      co_await onWorkers(
          [this, bytes, &parsed] { parsed = parseRequestHead(bytes, ws_->head).status; });
      head.status = parsed == HeadStatus::complete ? HeadFound::complete : HeadFound::bad;
    }
    switch (head.status) {
      case HeadFound::needMore:
        co_return Step::needMore;
      case HeadFound::tooLarge:
        appendPlainAnswer(w.out, Status::headerFieldsTooLarge);
        co_return co_await answerAndClose(After::closeAfterPause);
      case HeadFound::bad:
        appendPlainAnswer(w.out, Status::badRequest);
        co_return co_await answerAndClose(After::close);
      case HeadFound::complete:
      case HeadFound::needsBudget:  // not after a grant
      case HeadFound::needsParse:   // parsed above
        break;
    }
    plan();
    w.plannedHead = head.end;
  }
  Plan& planned = w.plan;
  const std::size_t headLength = std::exchange(w.plannedHead, 0);
  switch (planned.route) {
    case Route::badFraming:
      appendPlainAnswer(w.out, Status::badRequest);
      co_return co_await answerAndClose(After::close);
    case Route::refused:
      appendPlainAnswer(w.out, Status::badRequest, planned.refusal);
      co_return co_await answerAndClose(After::close);
    case Route::expectationFailed:
      appendResponse(w.out, planned.response, {});
      co_return co_await answerAndClose(After::close);
    default:
      break;
  }
  // The head's bytes stay where they are until the buffer moves.
  w.headBytes = {in_.data.get() + in_.begin, headLength};
  in_.consume(headLength);

  BodyReader body(planned.framing, planned.interim);
  After after = After::keep;
  std::string error;
  const std::size_t answersBefore = w.out.size();
  Request& request = w.request;
  if (planned.body == BodyUse::drop) {
    after = co_await dropBody(body, planned.bodyLimit);
    if (evicted_) co_return co_await answerEvicted();
  } else if (planned.body == BodyUse::forHandler) {
    body.setLimit(planned.bodyLimit);
    if (body.takeInterim()) w.out.append(continueAnswer);
    if (!body.chunked() && in_.size() >= body.remaining()) {
      // The whole body is here already: the form reads it in place.
      const std::size_t n = body.maxOutput(in_.size());
      request.body = {in_.data.get() + in_.begin, n};
      in_.consume(body.feed(in_.view(), nullptr));
    } else {
      detachHead();
      w.requestBody.begin = w.requestBody.end = 0;
      BodyRead read = co_await readBody(body, &w.requestBody, error);
      if (evicted_) co_return co_await answerEvicted();
      if (read == BodyRead::failed) {
        request.bodyError = error;
      } else {
        request.body = w.requestBody.view();
      }
    }
  }
  if (after != After::keep) planned.response.close = true;

  // A large request is answered on a worker, its memory taken before it is built.
  const bool large = loop_.workers() && headLength + request.body.size() > offloadFrom;
  bool handled = false;
  if (large) {
    // A spare answer's memory is lent for the answer, counted as the
    // connection's allowance until the answer takes it.
    w.spareAnswer = loop_.pools().takeAnswer();
    syncAllowance();
    co_await answerOnWorkers([this, &planned, &handled] {
      // A peer that left while the request waited for a worker is not answered.
      if (peerClosed()) {
        gaveWay_ = true;
      } else {
        handled = respond(planned);
      }
    });
    loop_.pools().giveAnswer(w.spareAnswer);
    loop_.pools().letGo(w.spareAnswer);  // what the answer left of its own, if anything
    syncAllowance();
    if (std::exchange(gaveWay_, false)) {
      evicted_ = true;
      co_return co_await answerEvicted();
    }
  } else {
    handled = respond(planned);
  }
  if (!handled) {
    // Answers sent meanwhile are gone from `out`; what this request added goes.
    w.out.resize(std::min(w.out.size(), answersBefore));
    co_await flush();
    co_return Step::close;
  }

  // Settle what is left of the request body before the answer goes out.
  const Settle rest = settleRest(planned, body);
  if (rest.drop) {
    after = co_await dropBody(body, rest.dropLimit);
    if (evicted_) co_return co_await answerEvicted();
  } else if (after == After::keep) {
    after = rest.after;
  }
  if (after != After::keep || !body.done()) planned.response.close = true;

  bool closes = false;
  if (large) {
    bool framed = false;
    co_await answerOnWorkers(
        [this, &planned, &framed, &closes] { framed = frameOffLoop(planned, closes); });
    if (!framed) {
      evicted_ = true;
      co_return co_await answerEvicted();
    }
  } else {
    closes = finish(planned);
  }
  if (!closes) co_return Step::next;
  co_return co_await answerAndClose(after == After::closeAfterPause ? after : After::close);
}

// Drivers.

bool Connection::registerSocket() {
  if (socket_.is_open()) return true;
  asio::error_code ec;
  socket_.assign(v6_ ? tcp::v6() : tcp::v4(), fd_, ec);
  return !ec;
}

void Connection::onReadable(Owner self) {
  Connection& c = *self;
  c.acquire();
  if (c.needsRoom()) {
    // More than the allowance: the buffer grows on the coroutine path, within the budget.
    spawn(std::move(self), Then::serve);
    return;
  }
  if (c.in_.capacity - c.in_.end == 0) c.in_.reserveTail(1);
  ssize_t n;
  do {
    n = ::recv(c.fd_, c.in_.data.get() + c.in_.end, c.in_.capacity - c.in_.end, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    park(std::move(self));
    return;
  }
  // The peer closed or failed: whatever it began is dropped with the connection.
  if (n <= 0) return;
  c.in_.end += static_cast<std::size_t>(n);
  drive(std::move(self));
}

void Connection::drive(Owner self) {
  Connection& c = *self;
  for (;;) {
    if (!c.roomForAnswers()) {
      // Answers pile up: they go out before further requests are served.
      if (!c.writeNow()) {
        spawn(std::move(self), Then::flushThenServe);
        return;
      }
      continue;
    }
    switch (c.serveBuffered()) {
      case Step::next:
        continue;
      case Step::slow:
        spawn(std::move(self), Then::serve);
        return;
      case Step::close:
        if (!c.writeNow()) spawn(std::move(self), Then::flushThenClose);
        return;
      case Step::needMore:
        break;
    }
    // A request larger than the allowance waits for its bytes on the coroutine path.
    if (c.needsRoom()) {
      spawn(std::move(self), Then::serve);
      return;
    }
    break;
  }
  // Answers to every request of this read leave in one write.
  if (!c.writeNow()) {
    spawn(std::move(self), Then::flushThenPark);
    return;
  }
  park(std::move(self));
}

void Connection::park(Owner self) {
  Connection& c = *self;
  c.idle();
  if (c.charged_) c.settle();
  if (!c.loop_.park(&c, c.fd_, c.watched_)) return;
  (void)self.release();  // the loop owns it now
}

void Connection::spawn(Owner self, Then then) {
  // While on the coroutine path the connection waits through the reactor only.
  self->loop_.unwatch(self->fd_, self->watched_);
  if (!self->registerSocket()) return;
  Loop& loop = self->loop_;
  loop.slowStarted();
  asio::co_spawn(loop.io(), slowTask(std::move(self), then), asio::detached);
}

asio::awaitable<void> Connection::slowTask(Owner self, Then then) {
  Connection& c = *self;
  // Counted until the task ends, however it ends (the loop may destroy it).
  struct Counted {
    Loop& loop;
    ~Counted() { loop.slowEnded(); }
  } counted{c.loop_};
  c.lastProgress_ = Clock::now();
  c.longestPause_ = {};
  if (then == Then::flushThenServe) {
    if (!co_await c.flush()) co_return;
    then = Then::serve;
  }
  if (then == Then::serve) {
    for (;;) {
      if (!c.roomForAnswers()) {
        if (!co_await c.flush()) co_return;
      }
      Step step = co_await c.serveOne();
      if (step == Step::close) co_return;
      if (step == Step::next) continue;
      // A partial request within the allowance waits parked; a larger one here.
      if (!c.needsRoom()) break;
      bool read = co_await c.readMore();
      if (c.evicted_) {
        co_await c.answerEvicted();
        co_return;
      }
      if (!read) co_return;
    }
  }
  bool sent = co_await c.flush();
  if (!sent || then == Then::flushThenClose || c.readFailed_) co_return;
  park(std::move(self));
}

}  // namespace conn
}  // namespace http
