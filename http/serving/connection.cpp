// SPDX-License-Identifier: Apache-2.0
// The drivers of a connection, which carry out what its serving sequence
// asks: plain callbacks while every step can be done at once, and a
// coroutine for the steps that must wait on the peer, the budget or the
// workers.

#include "http/serving/connection.hpp"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "http/loop/logger.hpp"
#include "http/memory/holding.hpp"
#include "http/serving/sequence.hpp"

namespace http {

namespace {

using asio::ip::tcp;
using Kind = Action::Kind;
constexpr auto useTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Pause between shutting the sending side and closing, so that the peer can
// read the answer before unread bytes make the close a reset.
constexpr auto closePause = std::chrono::milliseconds(500);
// Answers are written at most this much at a time on the coroutine, so that
// a reader that keeps up does not keep the loop writing to it alone.
constexpr std::size_t maxWriteAtOnce = 256 * 1024;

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

// One connection. Whoever holds the Owner keeps it alive: the coroutine, or,
// while the connection waits for its next bytes, the loop.
class Connection final : public Waiter, public Peer {
 public:
  using Owner = std::unique_ptr<Connection>;

  Connection(Loop& loop, int fd, Watched watched)
      : loop_(loop),
        fd_(fd),
        watched_(watched),
        memory_(loop.memory()),
        sequence_(memory_, loop.router(), loop.workers() != nullptr) {}
  ~Connection() override {
    if (watch_) watch_->owner = nullptr;
    memory_.release();
    if (fd_ >= 0) ::close(fd_);
    loop_.connectionEnded();
  }

  // The descriptor was accepted non-blocking; keep-alive probing and
  // TCP_NODELAY come from the listening socket, whose options every accepted
  // connection inherits. A new connection is started once it is readable
  // (or, where it could not be watched, at once).
  static void start(Owner self) { onReadable(std::move(self)); }
  void ready() override { onReadable(Owner(this)); }

  bool closed() const override {
    pollfd p{fd_, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }
  bool bytesWaiting() const override {
    int unread = 0;
    return ::ioctl(fd_, FIONREAD, &unread) == 0 && unread > 0;
  }

 private:
  // The timer that looks, while the connection waits on its peer holding
  // budget, whether it should be ended to free memory. Shared with the
  // timer's handler, which may run after the connection is gone.
  struct Watch {
    explicit Watch(asio::io_context& io) : timer(io) {}
    asio::steady_timer timer;
    Connection* owner = nullptr;
  };

  // The coroutine's wait for its descriptor, in the loop's poll set: it
  // wakes the coroutine, which waits on `timer`.
  struct Wake final : Waiter {
    explicit Wake(asio::io_context& io) : timer(io, asio::steady_timer::time_point::max()) {}
    void ready() override { timer.cancel(); }
    asio::steady_timer timer;
  };

  Loop& loop_;
  // The descriptor is read and written directly. It waits in the loop's poll
  // set: for readability while the connection is parked, and for what the
  // coroutine waits for, one wait at a time, through `wake_`. No socket
  // object of the reactor is made for it: the reactor keeps one's state for
  // reuse after the socket closes, a few hundred bytes for every connection
  // that was ever waiting at once, which would pin pages of freed memory.
  int fd_;           // -1 once closed
  Watched watched_;  // in the loop's poll set
  Holding memory_;
  Sequence sequence_;
  // Set when the watch ends the connection to free memory for others.
  bool evicted_ = false;
  bool watchingRead_ = false;  // the watched wait is a read
  bool watching_ = false;      // a wait on the peer is being watched
  bool watchPending_ = false;  // the watch timer is set
  std::shared_ptr<Watch> watch_;
  std::unique_ptr<Wake> wake_;  // made when the coroutine first waits

  // Callbacks.
  static void onReadable(Owner self);
  static void park(Owner self);
  static void spawn(Owner self, Action action);
  bool writeNow();
  void handle();
  // Touches the pages the next read will fill that may not be resident yet
  // (see touchPages): all of a read buffer's room, or, for a longer read,
  // what the socket holds now, so that no page is made resident before its
  // bytes come.
  void touchBeforeRead(const Action& action) const;

  // The coroutine.
  static asio::awaitable<void> slowTask(Owner self, Action action);
  asio::awaitable<bool> carryOut(const Action& action);
  asio::awaitable<void> read(const Action& action);
  asio::awaitable<bool> flush();
  // Waits until the descriptor is ready for `events`; false when it cannot
  // be watched or the connection was ended meanwhile.
  asio::awaitable<bool> waitFor(std::uint32_t events);
  // Sends what waits to be sent, at most `most` bytes; what send returned.
  ssize_t sendSome(std::size_t most);
  asio::awaitable<void> waitForBudget(std::size_t extra);
  asio::awaitable<void> closeWithPause();
  // Runs `job` on the server's workers; the connection waits meanwhile, and
  // nothing on the loop touches it.
  asio::awaitable<void> onWorkers(std::function<void()> job);

  // Watching a wait on the peer while the connection holds budget.
  void armWatch(bool reading);
  void disarmWatch() { watching_ = false; }
  void scheduleWatch();
  void onWatch();
};

// Callbacks: every step is carried out at once, one read per readiness
// report; the first step that has to wait moves the connection onto the
// coroutine, and a read with nothing of a request held parks it again.
void Connection::onReadable(Owner self) {
  Connection& c = *self;
  c.memory_.acquire();
  bool mayRead = true;
  for (;;) {
    const Action action = c.sequence_.next();
    switch (action.kind) {
      case Kind::read: {
        if (!action.idle) return spawn(std::move(self), action);
        if (!std::exchange(mayRead, false)) return park(std::move(self));
        ssize_t n;
        c.touchBeforeRead(action);
        do {
          n = receiveSome(c.fd_, action.into, action.room);
        } while (n < 0 && errno == EINTR);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return park(std::move(self));
        if (n <= 0) {
          c.sequence_.readEnded();
        } else {
          c.sequence_.received(static_cast<std::size_t>(n));
        }
        break;
      }
      case Kind::write:
        // Answers to every request of this read leave in one write.
        if (!c.writeNow()) return spawn(std::move(self), action);
        break;
      case Kind::handle:
        if (action.offLoop) return spawn(std::move(self), action);
        c.handle();
        break;
      case Kind::close:
        if (!c.writeNow()) spawn(std::move(self), action);
        return;
      default:
        return spawn(std::move(self), action);
    }
  }
}

void Connection::park(Owner self) {
  Connection& c = *self;
  c.memory_.idle();
  if (!c.loop_.park(&c, c.fd_, c.watched_)) return;
  (void)self.release();  // the loop owns it now
}

void Connection::spawn(Owner self, Action action) {
  // While on the coroutine the connection waits only through its Wake.
  Connection& c = *self;
  c.loop_.unwatch(c.fd_, c.watched_);
  Loop& loop = c.loop_;
  loop.slowStarted();
  asio::co_spawn(loop.io(), slowTask(std::move(self), action), asio::detached);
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

ssize_t Connection::sendSome(std::size_t most) {
  Piece pieces[3];
  const std::size_t count = memory_.ws->unsent(pieces, most);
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

bool Connection::writeNow() {
  Workspace& w = *memory_.ws;
  while (w.unsentBytes() > 0) {
    const ssize_t n = sendSome(SIZE_MAX);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    w.sent(static_cast<std::size_t>(n));
  }
  w.dropAnswers();
  return true;
}

void Connection::handle() {
  sequence_.handle(*this);
  if (sequence_.faulted()) {
    logLine("http: handler fault serving " + peerText(fd_) + ": " + sequence_.takeFault());
  }
}

// The coroutine: carries out one action after another until the connection
// closes or parks.
asio::awaitable<void> Connection::slowTask(Owner self, Action action) {
  Connection& c = *self;
  // Counted until the task ends, however it ends (the loop may destroy it).
  struct Counted {
    Loop& loop;
    ~Counted() { loop.slowEnded(); }
  } counted{c.loop_};
  c.memory_.startWatching();
  for (;;) {
    if (action.kind == Kind::read && action.idle) {
      // A partial request within the allowance waits parked.
      park(std::move(self));
      co_return;
    }
    if (!co_await c.carryOut(action)) co_return;
    action = c.sequence_.next();
  }
}

// Carries out one action; false once the connection is done.
asio::awaitable<bool> Connection::carryOut(const Action& action) {
  switch (action.kind) {
    case Kind::read:
      co_await read(action);
      break;
    case Kind::write:
      if (!co_await flush()) {
        if (evicted_) {
          sequence_.evict(true);
        } else {
          sequence_.writeFailed();
        }
      }
      break;
    case Kind::budget:
      co_await waitForBudget(action.extra);
      break;
    case Kind::parse:
      co_await onWorkers([this] { sequence_.parseHead(); });
      break;
    case Kind::handle:
      if (action.offLoop) {
        co_await onWorkers([this] { handle(); });
      } else {
        handle();
      }
      break;
    case Kind::frame:
      co_await onWorkers([this] { sequence_.frame(*this); });
      break;
    case Kind::close:
      co_await flush();
      co_return false;
    case Kind::closeAfterPause: {
      bool sent = true;
      if (action.once) {
        // Ended to free memory: it goes back before the pause.
        writeNow();
        memory_.release();
      } else {
        sent = co_await flush();
      }
      if (sent) co_await closeWithPause();
      co_return false;
    }
  }
  co_return true;
}

asio::awaitable<bool> Connection::waitFor(std::uint32_t events) {
  if (evicted_) co_return false;
  if (!wake_) wake_ = std::make_unique<Wake>(loop_.io());
  if (!loop_.watchOnce(wake_.get(), fd_, events, watched_)) co_return false;
  co_await wake_->timer.async_wait(useTuple);
  co_return !evicted_;
}

asio::awaitable<void> Connection::read(const Action& action) {
  armWatch(true);
  ssize_t n;
  for (;;) {
    touchBeforeRead(action);
    n = receiveSome(fd_, action.into, action.room);
    if (n >= 0) {
      // Others on the loop go first before this connection goes on.
      co_await asio::post(loop_.io(), useTuple);
      break;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) break;
    const bool ready = co_await waitFor(EPOLLIN);
    if (!ready) break;
  }
  disarmWatch();
  if (n <= 0 || evicted_) {
    if (evicted_) {
      sequence_.evict(false);
    } else {
      sequence_.readEnded();
    }
    co_return;
  }
  memory_.progressed();
  sequence_.received(static_cast<std::size_t>(n));
}

asio::awaitable<bool> Connection::flush() {
  if (!memory_.ws || memory_.ws->unsentBytes() == 0) co_return true;
  // Large answers go out a piece at a time, others served between pieces.
  if (memory_.ws->unsentBytes() <= maxWriteAtOnce && writeNow()) co_return true;
  memory_.settle();
  Workspace& w = *memory_.ws;
  while (w.unsentBytes() > 0) {
    armWatch(false);
    const ssize_t n = sendSome(maxWriteAtOnce);
    const int error = n < 0 ? errno : 0;
    bool failed = false;
    if (n > 0) {
      // Others on the loop go first before this connection goes on.
      co_await asio::post(loop_.io(), useTuple);
    } else if (n == 0 || error == EAGAIN || error == EWOULDBLOCK) {
      const bool ready = co_await waitFor(EPOLLOUT);
      failed = !ready;
    } else if (error != EINTR) {
      failed = true;
    }
    disarmWatch();
    if (failed || evicted_) {
      w.dropAnswers();
      co_return false;
    }
    if (n > 0) {
      w.sent(static_cast<std::size_t>(n));
      memory_.progressed();
    }
  }
  co_return true;
}

asio::awaitable<void> Connection::waitForBudget(std::size_t extra) {
  Holding::Wait wait(memory_, extra, false);
  Holding::Wait::Step step = wait.first();
  asio::steady_timer timer(loop_.io());
  while (step == Holding::Wait::Step::wait) {
    timer.expires_after(budgetRetry);
    co_await timer.async_wait(useTuple);
    step = wait.retry(*this);
  }
  if (step == Holding::Wait::Step::granted) {
    sequence_.granted();
  } else {
    sequence_.evict(false);
  }
}

asio::awaitable<void> Connection::closeWithPause() {
  ::shutdown(fd_, SHUT_WR);
  asio::steady_timer timer(loop_.io(), closePause);
  co_await timer.async_wait(useTuple);
  ::close(fd_);
  fd_ = -1;
}

asio::awaitable<void> Connection::onWorkers(std::function<void()> job) {
  asio::steady_timer done(loop_.io(), asio::steady_timer::time_point::max());
  Loop& loop = loop_;
  loop.workers()->run([&loop, &done, job = std::move(job)] {
    job();
    loop.runOnLoop([&done] { done.cancel(); });
  });
  co_await done.async_wait(useTuple);
}

void Connection::armWatch(bool reading) {
  if (memory_.charged() == 0) return;
  watching_ = true;
  watchingRead_ = reading;
  if (!watchPending_) scheduleWatch();
}

void Connection::scheduleWatch() {
  if (!watch_) {
    watch_ = std::make_shared<Watch>(loop_.io());
    watch_->owner = this;
  }
  watchPending_ = true;
  watch_->timer.expires_after(watchPeriod);
  watch_->timer.async_wait([watch = watch_](const asio::error_code& ec) {
    if (!ec && watch->owner) watch->owner->onWatch();
  });
}

void Connection::onWatch() {
  watchPending_ = false;
  if (!watching_) return;
  if (memory_.endsWatched(watchingRead_, *this)) {
    evicted_ = true;
    // The wait on the peer ends now.
    loop_.unwatch(fd_, watched_);
    if (wake_) wake_->timer.cancel();
    return;
  }
  scheduleWatch();
}

}  // namespace

void startConnection(Loop& loop, int fd, Watched watched) {
  Connection::start(std::make_unique<Connection>(loop, fd, watched));
}

}  // namespace http
