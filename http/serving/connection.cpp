// SPDX-License-Identifier: Apache-2.0
// The driver of a connection: it carries out what the connection's serving
// sequence asks on the socket and the loop (read, write, wait for budget,
// run on the workers, pause then close) and reports back. It knows nothing
// of HTTP.

#include "http/serving/connection.hpp"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <utility>

#include "http/loop/logger.hpp"
#include "http/loop/peer_address.hpp"
#include "http/memory/budget_wait.hpp"
#include "http/memory/holding.hpp"
#include "http/serving/sequence.hpp"

namespace http {

namespace {

using Kind = Action::Kind;
using Clock = Loop::Clock;

// Pause between shutting the sending side and closing, so that the peer can
// read the answer before unread bytes make the close a reset.
constexpr auto closePause = std::chrono::milliseconds(500);
// Once a connection has had to wait, answers are written at most this much
// at a time, so that a reader that keeps up does not keep the loop writing
// to it alone.
constexpr std::size_t maxWriteAtOnce = 256 * 1024;

// The socket reads and writes go to the kernel directly: the C library's
// wrappers are cancellation points, which check for a cancel before and after
// every call, and no thread of this process is ever cancelled.
ssize_t receiveSome(int fd, char* into, std::size_t room) {
  return ::syscall(SYS_recvfrom, fd, into, room, 0, nullptr, nullptr);
}

ssize_t sendBytes(int fd, const char* data, std::size_t size) {
  return ::syscall(SYS_sendto, fd, data, size, MSG_NOSIGNAL, nullptr, 0);
}

ssize_t sendMessage(int fd, const msghdr& message) {
  return ::syscall(SYS_sendmsg, fd, &message, MSG_NOSIGNAL);
}

// What a connection waits for, when it waits.
enum class Waiting : std::uint8_t {
  none,     // it is carrying out an action
  parked,   // its next bytes, keeping part of a request
  peer,     // its descriptor, for the read or write under way
  budget,   // its timer, to ask for budget again
  turn,     // its turn after the others on the loop
  workers,  // the work it handed to the workers
  pause,    // its timer, to close after the pause
};

// How far a write of the answers due went.
enum class Sent : std::uint8_t { all, waiting, failed };

// What a connection holds while it serves, which it gives back when it waits
// parked for its next bytes with nothing of a request held: its memory, its
// sequence, the action under way and what it waits for.
struct Serving final : Peer {
  Serving(Task& owner, Loop& loop, int descriptor)
      : fd(descriptor),
        memory(loop.memory()),
        sequence(memory, loop.router(), loop.workers() != nullptr),
        timer(&owner) {}

  bool closed() const override {
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }
  bool bytesWaiting() const override {
    int unread = 0;
    return ::ioctl(fd, FIONREAD, &unread) == 0 && unread > 0;
  }
  const PeerSilence& silence() const override { return peerSilence; }

  const int fd;
  Holding memory;
  PeerSilence peerSilence;  // how long the peer has been silent since it was woken
  Sequence sequence;
  Action action{Kind::close};  // the action under way, while `pending`
  // The one timer of the connection: the budget's next try, the end of the
  // pause before closing, or, while it waits on a peer and holds budget,
  // the next look at whether it is to be ended to free memory.
  Timer timer;
  std::unique_ptr<BudgetWait> wait;  // the wait for budget under way
  Waiting waiting = Waiting::none;
  bool pending = false;  // `action` is under way
  ReadTurn turn;         // one read per report of the peer's bytes
  // It has waited since it was woken: writes go out a piece at a time.
  bool waited = false;
  bool reading = false;  // the wait on the peer is for a read
  // A read took all the socket held since its bytes were last reported.
  bool drained = false;
  bool evicted = false;  // ended to free memory for others
};

// One connection, owned by its loop. While it waits parked for its next
// bytes with nothing of a request held, it holds only its descriptor and its
// place in the poll set.
class Connection final : public Task {
 public:
  Connection(Loop& loop, int fd, Watched watched) : fd_(fd), watched_(watched), loop_(loop) {
    loop_.adopt(this);
  }
  ~Connection() override {
    if (serving_) {
      loop_.cancel(serving_->timer);
      serving_.reset();
    }
    if (fd_ >= 0) ::close(fd_);
    loop_.drop(this);
    loop_.connectionEnded();
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The descriptor was accepted non-blocking; keep-alive probing and
  // TCP_NODELAY come from the listening socket, whose options every accepted
  // connection inherits. A new connection is started once it is readable
  // (or, where it could not be watched, at once).
  void start() {
    wake();
    go();
  }
  void ready(std::uint32_t events) override;
  void expired() override;
  void resumed() override;

 private:
  int fd_;
  Watched watched_;  // in the loop's poll set
  Loop& loop_;
  // While it serves, or is parked with part of a request.
  std::unique_ptr<Serving> serving_;

  void wake();
  void go();
  bool step();
  bool read();
  bool write();
  bool askBudget();
  bool budgetStep(BudgetWait::Step step);
  bool toWorkers();
  void work();
  bool closeNow();
  bool closeAfterPause();
  Sent flush();
  bool writeNow();
  ssize_t sendSome(std::size_t most);
  void handle();
  bool park();
  bool waitOnPeer(std::uint32_t events, bool reading);
  void watchWhileCharged();
  bool waitTurn();
  void quiet();
  void end() { delete this; }
  // Touches the pages the next read will fill that may not be resident yet
  // (see touchPages): all of a read buffer's room, or, for a longer read,
  // what the socket holds now, so that no page is made resident before its
  // bytes come.
  void touchBeforeRead(const Action& action) const;
};

// Takes what it needs to serve (kept, with part of a request) and the
// memory to go on with it.
void Connection::wake() {
  if (!serving_) serving_ = std::make_unique<Serving>(*this, loop_, fd_);
  Serving& s = *serving_;
  s.waiting = Waiting::none;
  s.waited = false;
  s.memory.acquire();
  s.peerSilence.start(Clock::now());
  s.turn.woken();
  s.drained = false;
}

// Carries out one action after another until one has to wait, or the
// connection ends.
void Connection::go() {
  while (step()) {
  }
}

// Carries out the action under way, or the sequence's next: true to go on
// at once, false when the connection waits or has ended.
bool Connection::step() {
  Serving& s = *serving_;
  if (!s.pending) {
    s.action = s.sequence.next();
    s.pending = true;
  }
  switch (s.action.kind) {
    case Kind::read:
      return read();
    case Kind::write:
      return write();
    case Kind::budget:
      return askBudget();
    case Kind::parse:
    case Kind::frame:
      return toWorkers();
    case Kind::handle:
      if (s.action.offLoop) return toWorkers();
      handle();
      s.pending = false;
      return true;
    case Kind::close:
      return closeNow();
    case Kind::closeAfterPause:
      return closeAfterPause();
  }
  return false;
}

void Connection::ready(std::uint32_t) {
  if (!serving_ || serving_->waiting == Waiting::parked) {
    wake();
    return go();
  }
  // A report while it waits for something else (its descriptor stays in the
  // poll set while it waits its turn) changes nothing.
  if (serving_->waiting != Waiting::peer) return;
  serving_->waiting = Waiting::none;
  serving_->drained = false;
  go();
}

void Connection::expired() {
  Serving& s = *serving_;
  switch (s.waiting) {
    case Waiting::budget: {
      s.waiting = Waiting::none;
      const Clock::time_point now = Clock::now();
      const BudgetWait::Step step = s.wait->retry(s, now);
      if (step == BudgetWait::Step::granted) s.peerSilence.serverWaited(now);
      if (budgetStep(step)) go();
      return;
    }
    case Waiting::pause:
      return end();
    case Waiting::parked:
    case Waiting::peer:
      if (s.memory.charged() == 0) return;
      // A parked connection waits for its peer's next bytes.
      if (!endsWatched(s.memory, s.waiting == Waiting::parked || s.reading, s, Clock::now())) {
        loop_.arm(s.timer, Clock::now() + watchPeriod);
        return;
      }
      // Ended to free memory: the wait on the peer ends now. A parked
      // connection takes what it serves with again, to answer.
      if (s.waiting == Waiting::parked) s.memory.acquire();
      s.evicted = true;
      s.waiting = Waiting::none;
      loop_.unwatch(fd_, watched_);
      return go();
    default:
      // The watch of a wait on the peer that is over.
      return;
  }
}

void Connection::resumed() {
  Serving& s = *serving_;
  if (s.waiting == Waiting::workers) s.pending = false;
  s.waiting = Waiting::none;
  go();
}

// Reads once into the action's room. A read with nothing of a request held
// is done once per report of the descriptor; the next parks the connection.
// A read that does not fill its room takes all the socket holds, so the
// read after it waits on the peer at once, with no turn and no read that
// finds nothing.
bool Connection::read() {
  Serving& s = *serving_;
  const Action& action = s.action;
  if (s.evicted) {
    s.pending = false;
    s.sequence.evict(false);
    return true;
  }
  if (s.turn.parks(action)) return park();
  if (s.drained && !action.idle) {
    s.drained = false;
    if (waitOnPeer(EPOLLIN, true)) return false;
  }
  touchBeforeRead(action);
  ssize_t n;
  do {
    n = receiveSome(fd_, action.into, action.room);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    if (action.idle) return park();
    if (waitOnPeer(EPOLLIN, true)) return false;
  }
  s.pending = false;
  if (n <= 0) {
    s.sequence.readEnded();
    return true;
  }
  if (!action.idle) s.peerSilence.progressed(Clock::now());
  s.sequence.received(static_cast<std::size_t>(n));
  if (action.idle) return true;
  if (static_cast<std::size_t>(n) < action.room) {
    s.drained = true;
    return true;
  }
  // Its room full, others on the loop go first before this connection goes on.
  return waitTurn();
}

bool Connection::write() {
  Serving& s = *serving_;
  const Sent sent = flush();
  if (sent == Sent::waiting) return false;
  s.pending = false;
  if (sent == Sent::failed) {
    if (s.evicted) {
      s.sequence.evict(true);
    } else {
      s.sequence.writeFailed();
    }
  }
  return true;
}

bool Connection::closeNow() {
  if (flush() == Sent::waiting) return false;
  end();
  return false;
}

bool Connection::closeAfterPause() {
  Serving& s = *serving_;
  if (s.action.once) {
    // Ended to free memory: it goes back before the pause.
    writeNow();
    s.memory.release();
  } else if (const Sent sent = flush(); sent != Sent::all) {
    if (sent == Sent::failed) end();
    return false;
  }
  quiet();
  ::shutdown(fd_, SHUT_WR);
  s.waiting = Waiting::pause;
  loop_.arm(s.timer, Clock::now() + closePause);
  return false;
}

bool Connection::askBudget() {
  Serving& s = *serving_;
  s.wait = std::make_unique<BudgetWait>(s.memory, s.action.extra, s.action.answering, Clock::now(),
                                        s.action.comesTo);
  return budgetStep(s.wait->first());
}

// What came of a try for budget: true when the connection goes on at once.
bool Connection::budgetStep(BudgetWait::Step step) {
  Serving& s = *serving_;
  if (step == BudgetWait::Step::wait) {
    quiet();
    s.waiting = Waiting::budget;
    s.waited = true;
    loop_.arm(s.timer, Clock::now() + budgetRetry);
    return false;
  }
  s.wait.reset();
  s.pending = false;
  if (step == BudgetWait::Step::granted) {
    s.sequence.granted();
  } else {
    s.sequence.evict(false);
  }
  return true;
}

// Runs the action's work on the server's workers; nothing on the loop
// touches the connection meanwhile.
bool Connection::toWorkers() {
  Serving& s = *serving_;
  quiet();
  loop_.cancel(s.timer);
  s.waiting = Waiting::workers;
  s.waited = true;
  loop_.workers()->run([this] {
    work();
    loop_.handBack(this);
  });
  return false;
}

void Connection::work() {
  Serving& s = *serving_;
  switch (s.action.kind) {
    case Kind::parse:
      s.sequence.parseHead();
      break;
    case Kind::handle:
      // A peer that left while the request waited for a worker is not answered.
      if (s.closed()) {
        s.sequence.peerLeft();
      } else {
        handle();
      }
      break;
    case Kind::frame:
      s.sequence.frame();
      break;
    default:
      break;
  }
}

void Connection::handle() {
  Serving& s = *serving_;
  s.sequence.handle();
  if (s.sequence.faulted()) {
    logLine("http: handler fault serving " + peerText(fd_) + ": " + s.sequence.takeFault());
  }
}

// Sends what waits to be sent. Until the connection has had to wait, it all
// goes in one call where the socket takes it; after, a large answer goes a
// piece at a time, the others on the loop served between pieces.
Sent Connection::flush() {
  Serving& s = *serving_;
  Workspace* w = s.memory.ws.get();
  if (s.evicted) {
    if (w) w->dropAnswers();
    return Sent::failed;
  }
  if (!w || w->unsentBytes() == 0) return Sent::all;
  const bool pieces = s.waited && w->unsentBytes() > maxWriteAtOnce;
  if (pieces) s.memory.settle();
  for (;;) {
    const ssize_t n = sendSome(pieces ? maxWriteAtOnce : SIZE_MAX);
    if (n > 0) {
      w->sent(static_cast<std::size_t>(n));
      if (s.waited) s.peerSilence.progressed(Clock::now());
      if (w->unsentBytes() == 0) {
        w->dropAnswers();
        return Sent::all;
      }
      if (!pieces) continue;
      waitTurn();
      return Sent::waiting;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK) {
      s.memory.settle();
      if (waitOnPeer(EPOLLOUT, false)) return Sent::waiting;
    }
    w->dropAnswers();
    return Sent::failed;
  }
}

// Sends what the socket takes now, without waiting; true when all went.
bool Connection::writeNow() {
  Workspace* w = serving_->memory.ws.get();
  if (!w) return true;
  while (w->unsentBytes() > 0) {
    const ssize_t n = sendSome(SIZE_MAX);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    w->sent(static_cast<std::size_t>(n));
  }
  w->dropAnswers();
  return true;
}

ssize_t Connection::sendSome(std::size_t most) {
  Piece pieces[3];
  const std::size_t count = serving_->memory.ws->unsent(pieces, most);
  if (count == 1) return sendBytes(fd_, pieces[0].data, pieces[0].size);
  // A large body behind its head goes out in the same call.
  iovec parts[3];
  for (std::size_t i = 0; i < count; ++i) {
    parts[i] = {const_cast<char*>(pieces[i].data), pieces[i].size};
  }
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = count;
  return sendMessage(fd_, message);
}

// Waits in the poll set for the next bytes, holding no more than part of a
// request; false, as the connection waits (or has ended, where it cannot be
// watched). With nothing of a request held, it keeps nothing to serve with.
bool Connection::park() {
  Serving& s = *serving_;
  s.memory.idle();
  if (!loop_.watchReadable(this, fd_, watched_)) {
    end();
    return false;
  }
  if (!s.memory.in.data) {
    loop_.cancel(s.timer);
    serving_.reset();
    return false;
  }
  // The read is asked for afresh when the bytes come: its room may move.
  s.pending = false;
  s.waiting = Waiting::parked;
  watchWhileCharged();
  return false;
}

// Waits for the descriptor to be ready for `events`; while the connection
// holds budget, its timer looks every watchPeriod whether it is to be ended
// to free memory. A read waits in the level-triggered entry it keeps for
// its life, which needs no call where it has it already; a write waits
// once for the socket to take bytes. False when it cannot be watched.
bool Connection::waitOnPeer(std::uint32_t events, bool reading) {
  Serving& s = *serving_;
  const bool watching = events == EPOLLIN ? loop_.watchReadable(this, fd_, watched_)
                                          : loop_.watchOnce(this, fd_, events, watched_);
  if (!watching) return false;
  s.waiting = Waiting::peer;
  s.waited = true;
  s.reading = reading;
  // Requests kept in the read buffer while the budget is crowded are charged.
  if (s.memory.budget().crowded()) s.memory.settle();
  if (!s.timer.armed()) watchWhileCharged();
  return true;
}

// While the connection holds budget and waits on its peer, its timer looks
// every watchPeriod whether it is to be ended to free memory.
void Connection::watchWhileCharged() {
  Serving& s = *serving_;
  if (s.memory.charged() > 0) {
    loop_.arm(s.timer, Clock::now() + watchPeriod);
  } else {
    loop_.cancel(s.timer);
  }
}

// Lets the others on the loop go first; false, as the connection waits.
bool Connection::waitTurn() {
  Serving& s = *serving_;
  // A new socket's entry would report it as new again: it becomes its own.
  if (watched_ == Watched::asNew && !loop_.watchReadable(this, fd_, watched_)) {
    loop_.unwatch(fd_, watched_);
  }
  s.waiting = Waiting::turn;
  s.waited = true;
  loop_.later(this);
  return false;
}

// The descriptor leaves the poll set while the connection waits for
// something else that may take long, so that bytes that arrive meanwhile
// are not reported on every round.
void Connection::quiet() {
  if (watched_ == Watched::readable || watched_ == Watched::asNew) loop_.unwatch(fd_, watched_);
}

void Connection::touchBeforeRead(const Action& action) const {
  if (action.resident >= action.room) return;
  std::size_t n = action.room;
  if (n > touchedWhole) {
    int waiting = 0;
    n = ::ioctl(fd_, FIONREAD, &waiting) == 0 ? std::min(n, static_cast<std::size_t>(waiting)) : 0;
  }
  if (n > action.resident) touchPages(action.into + action.resident, n - action.resident);
}

}  // namespace

void startConnection(Loop& loop, int fd, Watched watched) {
  (new Connection(loop, fd, watched))->start();
}

}  // namespace http
