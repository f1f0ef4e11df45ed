// The drivers of a connection, which carry out what its serving sequence
// asks: plain callbacks while every step can be done at once, and a
// coroutine for the steps that must wait on the peer, the budget or the
// workers.

#include "http/serving/connection.hpp"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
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
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "http/loop/logger.hpp"
#include "http/memory/holding.hpp"
#include "http/serving/sequence.hpp"

namespace http {

namespace {

using asio::ip::tcp;
using Kind = Action::Kind;
// Sockets bound to a loop's own executor: no type-erased executor per operation.
using Socket = asio::basic_stream_socket<tcp, asio::io_context::executor_type>;
constexpr auto useTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Pause between shutting the sending side and closing, so that the peer can
// read the answer before unread bytes make the close a reset.
constexpr auto closePause = std::chrono::milliseconds(500);
// Answers are written at most this much at a time through the reactor, so
// that a reader that keeps up does not keep the loop writing to it alone.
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

// One connection. Whoever holds the Owner keeps it alive: the coroutine, or,
// while the connection waits for its next bytes, the loop.
class Connection final : public Waiter, public Peer {
 public:
  using Owner = std::unique_ptr<Connection>;

  Connection(Loop& loop, int fd, Watched watched)
      : loop_(loop),
        socket_(loop.io()),
        fd_(fd),
        v6_(loop.protocol() == tcp::v6()),
        watched_(watched),
        memory_(loop.memory()),
        sequence_(memory_, loop.router(), loop.workers() != nullptr) {}
  ~Connection() override {
    if (watch_) watch_->owner = nullptr;
    memory_.release();
    if (!socket_.is_open() && fd_ >= 0) ::close(fd_);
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

  Loop& loop_;
  // The descriptor is read and written directly and waits for readability in
  // the loop's poll set while the connection is parked. It joins the loop's
  // reactor (socket_) only when a step has to wait on the coroutine.
  Socket socket_;
  int fd_;  // -1 once closed through socket_
  bool v6_;
  Watched watched_;  // in the loop's poll set
  Holding memory_;
  Sequence sequence_;
  // Set when the watch ends the connection to free memory for others.
  bool evicted_ = false;
  bool watchingRead_ = false;  // the watched wait is a read
  bool watching_ = false;      // a wait on the peer is being watched
  bool watchPending_ = false;  // the watch timer is set
  std::shared_ptr<Watch> watch_;

  // Callbacks.
  static void onReadable(Owner self);
  static void park(Owner self);
  static void spawn(Owner self, Action action);
  bool writeNow();
  void handle();

  // The coroutine.
  static asio::awaitable<void> slowTask(Owner self, Action action);
  asio::awaitable<bool> carryOut(const Action& action);
  asio::awaitable<void> read(const Action& action);
  asio::awaitable<bool> flush();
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
        do {
          n = ::recv(c.fd_, action.into, action.room, 0);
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
  // While on the coroutine the connection waits through the reactor only.
  Connection& c = *self;
  c.loop_.unwatch(c.fd_, c.watched_);
  if (!c.socket_.is_open()) {
    asio::error_code ec;
    c.socket_.assign(c.v6_ ? tcp::v6() : tcp::v4(), c.fd_, ec);
    if (ec) return;
  }
  Loop& loop = c.loop_;
  loop.slowStarted();
  asio::co_spawn(loop.io(), slowTask(std::move(self), action), asio::detached);
}

bool Connection::writeNow() {
  Workspace& w = *memory_.ws;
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

asio::awaitable<void> Connection::read(const Action& action) {
  armWatch(true);
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(action.into, action.room), useTuple);
  disarmWatch();
  if (ec || n == 0) {
    if (evicted_) {
      sequence_.evict(false);
    } else {
      sequence_.readEnded();
    }
    co_return;
  }
  memory_.progressed();
  sequence_.received(n);
}

asio::awaitable<bool> Connection::flush() {
  if (!memory_.ws || memory_.ws->unsentBytes() == 0) co_return true;
  // Large answers go out a piece at a time through the reactor.
  if (memory_.ws->unsentBytes() <= maxWriteAtOnce && writeNow()) co_return true;
  memory_.settle();
  Workspace& w = *memory_.ws;
  Piece pieces[3];
  while (const std::size_t count = w.unsent(pieces, maxWriteAtOnce)) {
    std::array<asio::const_buffer, 3> parts;
    for (std::size_t i = 0; i < count; ++i) parts[i] = asio::buffer(pieces[i].data, pieces[i].size);
    armWatch(false);
    auto [ec, n] = co_await socket_.async_write_some(parts, useTuple);
    disarmWatch();
    if (ec) {
      w.dropAnswers();
      co_return false;
    }
    w.sent(n);
    memory_.progressed();
  }
  co_return true;
}

asio::awaitable<void> Connection::waitForBudget(std::size_t extra) {
  Holding::Wait wait(memory_, extra, false);
  Holding::Wait::Step step = wait.first();
  asio::steady_timer timer(socket_.get_executor());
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
  asio::error_code ec;
  socket_.shutdown(Socket::shutdown_send, ec);
  asio::steady_timer timer(socket_.get_executor(), closePause);
  co_await timer.async_wait(useTuple);
  socket_.close(ec);
  fd_ = -1;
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
    asio::error_code ec;
    socket_.cancel(ec);
    return;
  }
  scheduleWatch();
}

}  // namespace

void startConnection(Loop& loop, int fd, Watched watched) {
  Connection::start(std::make_unique<Connection>(loop, fd, watched));
}

}  // namespace http
