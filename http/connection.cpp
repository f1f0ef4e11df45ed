#include "http/connection.hpp"

#include <execinfo.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "http/chunked.hpp"
#include "http/form.hpp"
#include "http/html.hpp"
#include "http/logger.hpp"
#include "http/path.hpp"
#include "http/request.hpp"
#include "http/request_head.hpp"
#include "http/response.hpp"

namespace http {

namespace {

using asio::ip::tcp;
// Sockets bound to a loop's own executor: no type-erased executor per operation.
using Socket = asio::basic_stream_socket<tcp, asio::io_context::executor_type>;
constexpr auto useTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Size of a read buffer taken from the loop; a head that does not fit grows it.
constexpr std::size_t readBufferBytes = 16 * 1024;
// A loop keeps at most this many spare buffers and workspaces; a burst of
// active connections beyond it gives its memory back when it passes.
constexpr std::size_t maxPooled = 256;
// Buffers larger than this are freed rather than kept for reuse.
constexpr std::size_t maxPooledBufferBytes = 64 * 1024;
// A waiting connection keeps a partial request of up to this size in a buffer
// of its own, so that the loop's buffer can serve others meanwhile.
constexpr std::size_t partialCopyBytes = 1024;
// Workspace strings above this capacity are freed when the connection idles,
constexpr std::size_t maxPooledStringBytes = 256 * 1024;
// except in a few spare workspaces per loop, which keep up to this for the
// request body and its form, so that steady large POSTs reuse their memory.
constexpr std::size_t maxRetainedBodyBytes = 2 * 1024 * 1024;
// An unread body rest of this many bytes or more is not read before the
// response; a smaller one is read and dropped, up to one byte more than this.
constexpr std::uint64_t unreadBodyLimit = 256 * 1024;
// A body sent with OPTIONS * is dropped up to this many bytes.
constexpr std::uint64_t optionsBodyLimit = 4096;
// Pause between shutting the sending side and closing, so that the peer can
// read the answer before unread bytes make the close a reset.
constexpr auto closePause = std::chrono::milliseconds(500);
// Upper bound of the trace written when a handler faults.
constexpr std::size_t maxTraceBytes = 65536;

// A connection's allowance, never charged to the memory budget nor waited
// for: its read buffer up to readBufferBytes, and its answers, response body
// and head copy together up to answerAllowance. A page request fits in it.
constexpr std::size_t answerAllowance = 32 * 1024;
// A connection serves no further pipelined request while this much of its
// answers waits to be sent; it goes on once the socket has taken them.
constexpr std::size_t maxPendingAnswers = 256 * 1024;
// Room kept free for the next answers before another pipelined request is
// served; the answers' memory grows, within the budget, by doubling.
constexpr std::size_t answerRoom = 16 * 1024;
// A request body's buffer starts at this size (or the announced length, when
// smaller) and doubles as its bytes arrive.
constexpr std::size_t bodyFirstBytes = 64 * 1024;
// A connection waiting for budget tries again this often.
constexpr auto budgetRetry = std::chrono::milliseconds(2);
// While the budget is short, a connection that holds budget and whose peer
// has moved no byte for silenceLimit is ended; holders look every watchPeriod.
// One that waits for budget while its peer's bytes wait in the socket is held
// back by the server, not by its peer: it is ended only after heldBackLimit,
// when holders that all wait for each other must make room.
constexpr auto silenceLimit = std::chrono::milliseconds(250);
constexpr auto heldBackLimit = std::chrono::milliseconds(500);
constexpr auto watchPeriod = std::chrono::milliseconds(50);

constexpr std::string_view answer431 =
    "HTTP/1.1 431 Request Header Fields Too Large\r\n"
    "Content-Type: text/plain\r\n"
    "Connection: close\r\n"
    "\r\n"
    "431 Request Header Fields Too Large";
constexpr std::string_view answer400 =
    "HTTP/1.1 400 Bad Request\r\n"
    "Content-Type: text/plain\r\n"
    "Connection: close\r\n"
    "\r\n"
    "400 Bad Request";
constexpr std::string_view answer503 =
    "HTTP/1.1 503 Service Unavailable\r\n"
    "Content-Type: text/plain\r\n"
    "Connection: close\r\n"
    "\r\n"
    "503 Service Unavailable";
constexpr std::string_view continue100 = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::string_view notFoundBody = "404 page not found\n";
constexpr std::string_view htmlType = "text/html; charset=utf-8";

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
  void* frames[64];
  int count = ::backtrace(frames, 64);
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

class BodyWriter final : public ResponseWriter {
 public:
  explicit BodyWriter(std::string& body) : body_(body) {}
  void write(std::string_view bytes) override { body_.append(bytes); }

 private:
  std::string& body_;
};

// The first header called `name` (any case), or null.
const Header* findHeader(const RequestHead& head, std::string_view name) {
  for (const Header& h : head.headers) {
    if (equalsIgnoreCase(h.name, name)) return &h;
  }
  return nullptr;
}

void resetRequest(Request& request) {
  request.body = {};
  request.bodyError.clear();
  request.form.clear();
  request.formError.clear();
  request.formParsed = false;
}

void trimString(std::string& s) {
  if (s.capacity() > maxPooledStringBytes) std::string().swap(s);
  s.clear();
}

std::size_t over(std::size_t bytes, std::size_t allowance) {
  return bytes > allowance ? bytes - allowance : 0;
}

using Clock = MemoryBudget::Clock;

}  // namespace

// The memory a connection uses while it serves a request.
struct Workspace {
  std::string out;           // answers not yet written
  std::string body;          // the response body being built
  ByteBuffer requestBody;    // the request body read for the form decoder
  bool bodyCharged = false;  // requestBody's memory is charged to the budget
  std::string discard;       // chunked body bytes being dropped
  std::string headCopy;      // the head, once the read buffer may move
  std::string extraHeaders;
  std::string location;
  RequestHead head;
  Request request;

  // Drops the request's state for the next one. Buffers above
  // maxPooledStringBytes are freed; with `largeAllowed` the request body and
  // the form may keep up to maxRetainedBodyBytes each.
  void trim(bool largeAllowed) {
    trimString(out);
    trimString(body);
    trimString(discard);
    trimString(headCopy);
    std::size_t large = largeAllowed ? maxRetainedBodyBytes : maxPooledStringBytes;
    if (requestBody.capacity > large) requestBody.reset();
    requestBody.begin = requestBody.end = 0;
    bodyCharged = false;
    if (head.headers.capacity() > 4096) std::vector<Header>().swap(head.headers);
    request.form.clear();
    request.form.trim(large);
    resetRequest(request);
    holdsLarge = requestBody.capacity > maxPooledStringBytes ||
                 request.form.heldBytes() > maxPooledStringBytes;
  }
  // Whether trim kept the memory of a large body.
  bool holdsLarge = false;
};

void ByteBuffer::consume(std::size_t n) {
  begin += n;
  if (begin == end) begin = end = 0;
}

void ByteBuffer::reserveTail(std::size_t n) {
  if (capacity - end >= n) return;
  std::size_t used = end - begin;
  if (data && capacity - used >= n && begin > 0) {
    std::memmove(data.get(), data.get() + begin, used);
  } else {
    std::size_t grown = std::max(used + n, readBufferBytes);
    auto bigger = std::make_unique_for_overwrite<char[]>(grown);
    if (used) std::memcpy(bigger.get(), data.get() + begin, used);
    data = std::move(bigger);
    capacity = grown;
  }
  begin = 0;
  end = used;
}

namespace {

// How the rest of the current request's body stands.
struct BodyState {
  BodyKind kind = BodyKind::none;
  std::uint64_t remaining = 0;  // for BodyKind::length
  ChunkedDecoder chunked;
  bool done = true;

  explicit BodyState(const Framing& framing) : kind(framing.kind), remaining(framing.length) {
    if (kind == BodyKind::length && remaining == 0) kind = BodyKind::none;
    done = kind == BodyKind::none;
  }
  bool announced() const { return kind != BodyKind::none; }
};

enum class BodyRead { done, limit, failed };

// Who answers a request, decided from its head.
enum class Route { asterisk, redirect, handler, notFound };

}  // namespace

// Serves the requests of one connection, one after another. Requests whose
// bytes are all buffered are served by plain callbacks; a request that has to
// wait for more of its body, or for time, moves the connection onto a
// coroutine until it is done. Whoever holds the Owner keeps it alive: the
// coroutine, or, while the connection waits for its next bytes, the loop's
// list of parked connections.
class Connection {
 public:
  using Owner = std::unique_ptr<Connection>;

  Connection(Loop& loop, int fd, const tcp& protocol)
      : loop_(loop), socket_(loop.io()), fd_(fd), v6_(protocol == tcp::v6()) {}
  ~Connection() {
    if (watch_) watch_->owner = nullptr;
    release();
    if (!socket_.is_open() && fd_ >= 0) ::close(fd_);
  }

  static void start(Owner self);
  // A parked connection's descriptor has bytes to read, an end or an error.
  static void wake(Connection* parked);

 private:
  friend class Loop;

  enum class Step { next, needMore, close };
  enum class HeadCheck { complete, needMore, tooLarge, bad };
  enum class After { serve, flushThenServe, flushThenPark, flushThenClose };

  // The timer that looks, while the connection waits on its peer holding
  // budget, whether it should be ended to free memory. Shared with the
  // timer's handler, which may run after the connection is gone.
  struct Watch {
    explicit Watch(asio::io_context& io) : timer(io) {}
    asio::steady_timer timer;
    Connection* owner = nullptr;
  };

  // Callback path.
  static void onReadable(Owner self);
  static void drive(Owner self);
  static void park(Owner self);
  static void spawn(Owner self, After after);
  Step serveBuffered(bool& slow);

  // Coroutine path.
  static asio::awaitable<void> slowTask(Owner self, After after);
  asio::awaitable<Step> serveOne();
  asio::awaitable<BodyRead> readBody(BodyState& body, ByteBuffer* out, std::uint64_t limit,
                                     std::string& error);
  asio::awaitable<bool> flush();
  asio::awaitable<void> closeWithPause();
  asio::awaitable<Step> answerAndClose(std::string_view answer, bool pause);
  asio::awaitable<bool> readMore();
  asio::awaitable<bool> waitForBudget(std::size_t extra);
  asio::awaitable<bool> roomFor(ByteBuffer& buffer, std::size_t n, std::size_t most);
  asio::awaitable<Step> answerEvicted();
  // The first read of a body sends the interim answer the client waits for.
  void askForBody() {
    if (!continuePending_) return;
    ws_->out.append(continue100);
    continuePending_ = false;
  }
  void armWatch();
  void disarmWatch() { watching_ = false; }
  void scheduleWatch();
  void onWatch();

  // Memory accounting: what the connection holds beyond its allowance, and
  // bringing its charge to that (taking from the budget only if it fits,
  // unless `force`: the memory is held already).
  std::size_t chargeable() const;
  bool settle(bool force);
  // Whether the next pipelined request may be served now: little enough of
  // the answers waits, and their memory can grow within the budget.
  bool roomForAnswers();
  // A partial request that fills a plain read buffer: it grows on the coroutine path.
  bool needsRoom() const { return in_.size() >= readBufferBytes; }

  // Steps both paths share.
  HeadCheck findHead(std::size_t& headEnd);
  Route classify(std::string& cleaned, const Handler*& handler);
  void startResponse(ResponseHead& response);
  void answerRedirect(ResponseHead& response, const std::string& cleaned);
  void answerNotFound(ResponseHead& response);
  bool writeNow();
  bool registerSocket();
  void acquire();
  void idle();
  void release();
  void detachHead(std::string_view headBytes);
  void bindRequest();
  void runHandler(const Handler& handler, bool& faulted);

  Loop& loop_;
  // The descriptor is read and written directly and waits for readability in
  // the loop's poll set while the connection is parked. It joins the loop's
  // reactor (socket_) only when a request has to wait on the coroutine path.
  Socket socket_;
  int fd_;  // -1 once closed through socket_
  bool v6_;
  bool polled_ = false;  // in the loop's poll set
  // Parked connections are owned by the loop, on its list.
  Connection* prevParked_ = nullptr;
  Connection* nextParked_ = nullptr;
  ByteBuffer in_;
  std::size_t scanned_ = 0;
  bool detached_ = false;
  // Set once a read has failed or met the end of the stream: the reactor will
  // not report that end again, so nothing may wait to read after it.
  bool readFailed_ = false;
  // The client waits for the interim answer before it sends the body.
  bool continuePending_ = false;
  // Set when the connection is ended to free memory for others.
  bool evicted_ = false;
  bool watching_ = false;             // a wait on the peer is being watched
  bool watchPending_ = false;         // the watch timer is set
  std::size_t charged_ = 0;           // bytes taken from the loop's budget
  Clock::time_point lastProgress_{};  // when a byte last moved, on the coroutine path
  std::shared_ptr<Watch> watch_;
  std::unique_ptr<Workspace> ws_;
};

void Connection::acquire() {
  if (!ws_) ws_ = loop_.takeWorkspace();
  if (!in_.data) {
    in_ = loop_.takeBuffer();
  } else if (in_.capacity < readBufferBytes) {
    // A partial request kept while waiting: move it into a full buffer.
    ByteBuffer full = loop_.takeBuffer();
    std::memcpy(full.data.get(), in_.data.get() + in_.begin, in_.size());
    full.end = in_.size();
    in_ = std::move(full);
  }
}

void Connection::idle() {
  if (ws_) {
    loop_.giveWorkspace(std::move(ws_));
  }
  if (!in_.data) return;
  if (in_.empty()) {
    loop_.giveBuffer(std::move(in_));
    in_ = ByteBuffer{};
  } else if (in_.size() <= partialCopyBytes && in_.capacity >= readBufferBytes) {
    ByteBuffer small;
    small.capacity = in_.size();
    small.data = std::make_unique_for_overwrite<char[]>(small.capacity);
    std::memcpy(small.data.get(), in_.data.get() + in_.begin, in_.size());
    small.end = in_.size();
    loop_.giveBuffer(std::move(in_));
    in_ = std::move(small);
  } else if (in_.capacity > readBufferBytes && in_.size() <= readBufferBytes) {
    // A grown buffer whose rest fits in a plain one: the memory goes back.
    ByteBuffer plain = loop_.takeBuffer();
    std::memcpy(plain.data.get(), in_.data.get() + in_.begin, in_.size());
    plain.end = in_.size();
    in_ = std::move(plain);
  }
}

void Connection::release() {
  idle();
  if (in_.data) loop_.giveBuffer(std::move(in_));
  in_ = ByteBuffer{};
  if (charged_) {
    loop_.budget().give(charged_);
    charged_ = 0;
  }
}

std::size_t Connection::chargeable() const {
  std::size_t bytes = over(in_.capacity, readBufferBytes);
  if (ws_) {
    const Workspace& w = *ws_;
    // A spare body buffer kept from an earlier request counts once it is used.
    bytes += (w.bodyCharged ? w.requestBody.capacity : 0) + w.request.form.heldBytes();
    bytes +=
        over(w.out.capacity() + w.body.capacity() + w.headCopy.capacity() + w.discard.capacity(),
             answerAllowance);
  }
  return bytes;
}

bool Connection::settle(bool force) {
  std::size_t want = chargeable();
  MemoryBudget& budget = loop_.budget();
  if (want > charged_) {
    if (force) {
      budget.force(want - charged_);
    } else if (!budget.tryTake(want - charged_)) {
      return false;
    }
  } else if (want < charged_) {
    budget.give(charged_ - want);
    loop_.noteReleased();
  }
  charged_ = want;
  return true;
}

bool Connection::roomForAnswers() {
  std::string& out = ws_->out;
  if (out.size() >= maxPendingAnswers) return false;
  if (out.capacity() - out.size() >= answerRoom) return true;
  const Workspace& w = *ws_;
  const std::size_t others = w.body.capacity() + w.headCopy.capacity() + w.discard.capacity();
  const std::size_t grown = std::max(out.capacity() * 2, answerAllowance);
  const std::size_t extra =
      over(grown + others, answerAllowance) - over(out.capacity() + others, answerAllowance);
  if (extra > 0) {
    MemoryBudget& budget = loop_.budget();
    // With answers waiting, they go out first; with none, the next one needs the room.
    if (out.empty()) {
      budget.force(extra);
    } else if (!budget.tryTake(extra, charged_ == 0)) {
      return false;
    }
    charged_ += extra;
  }
  out.reserve(grown);
  return true;
}

asio::awaitable<bool> Connection::waitForBudget(std::size_t extra) {
  MemoryBudget& budget = loop_.budget();
  if (budget.tryTake(extra)) {
    charged_ += extra;
    co_return true;
  }
  // More than the whole budget can never be had.
  if (charged_ + extra > budget.limit()) {
    evicted_ = true;
    co_return false;
  }
  const Clock::time_point since = Clock::now();
  const bool starting = charged_ == 0;
  std::optional<MemoryBudget::HolderWaiting> holder;
  if (!starting) holder.emplace(budget, lastProgress_);
  asio::steady_timer timer(socket_.get_executor());
  for (;;) {
    timer.expires_after(budgetRetry);
    co_await timer.async_wait(useTuple);
    if (holder ? holder->tryTake(extra) : budget.tryTake(extra, true)) {
      charged_ += extra;
      co_return true;
    }
    const Clock::time_point now = Clock::now();
    budget.reportWaiting(since, now);
    if (charged_ == 0 || !budget.isShort(now)) continue;
    int unread = 0;
    const bool heldBack = ::ioctl(fd_, FIONREAD, &unread) == 0 && unread > 0;
    if (now - lastProgress_ >= (heldBack ? heldBackLimit : silenceLimit)) {
      evicted_ = true;
      co_return false;
    }
  }
}

asio::awaitable<bool> Connection::roomFor(ByteBuffer& buffer, std::size_t n, std::size_t most) {
  if (buffer.capacity - buffer.end >= n) co_return true;
  std::size_t used = buffer.size();
  if (buffer.capacity - used < n) {
    std::size_t grown =
        std::max(used + n, std::min(std::max(buffer.capacity * 2, bodyFirstBytes), most));
    if (!co_await waitForBudget(grown - buffer.capacity)) co_return false;
    n = grown - used;
  }
  buffer.reserveTail(n);
  settle(true);
  co_return true;
}

void Connection::armWatch() {
  if (charged_ == 0) return;
  watching_ = true;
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
  const Clock::time_point now = Clock::now();
  if (charged_ > 0 && loop_.budget().isShort(now) && now - lastProgress_ >= silenceLimit) {
    evicted_ = true;
    asio::error_code ec;
    socket_.cancel(ec);
    return;
  }
  scheduleWatch();
}

asio::awaitable<Connection::Step> Connection::answerEvicted() {
  // The memory goes back first; the answer is tried once, without waiting.
  in_.reset();
  Workspace& w = *ws_;
  w.requestBody.reset();
  std::string().swap(w.headCopy);
  std::string().swap(w.body);
  std::string().swap(w.discard);
  w.request.form.clear();
  w.request.form.trim(0);
  w.out.append(answer503);
  writeNow();
  std::string().swap(w.out);
  settle(true);
  co_await closeWithPause();
  co_return Step::close;
}

bool Connection::writeNow() {
  std::string& out = ws_->out;
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::send(fd_, out.data() + done, out.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.erase(0, done);
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  out.clear();
  return true;
}

asio::awaitable<bool> Connection::flush() {
  if (!ws_ || ws_->out.empty()) co_return true;
  if (writeNow()) co_return true;
  settle(true);
  std::string& out = ws_->out;
  std::size_t done = 0;
  while (done < out.size()) {
    armWatch();
    auto [ec, n] = co_await socket_.async_write_some(
        asio::buffer(out.data() + done, out.size() - done), useTuple);
    disarmWatch();
    if (ec) {
      out.clear();
      co_return false;
    }
    done += n;
    lastProgress_ = Clock::now();
  }
  out.clear();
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

asio::awaitable<Connection::Step> Connection::answerAndClose(std::string_view answer, bool pause) {
  ws_->out.append(answer);
  // The co_await stays out of the && : g++ 12 resumes such a frame at a bad point.
  bool sent = co_await flush();
  if (sent && pause) co_await closeWithPause();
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
  settle(true);
  armWatch();
  auto [ec, n] = co_await socket_.async_read_some(
      asio::buffer(in_.data.get() + in_.end, in_.capacity - in_.end), useTuple);
  disarmWatch();
  if (ec || n == 0) {
    readFailed_ = true;
    co_return false;
  }
  in_.end += n;
  lastProgress_ = Clock::now();
  co_return true;
}

void Connection::detachHead(std::string_view headBytes) {
  if (detached_) return;
  Workspace& w = *ws_;
  w.headCopy.assign(headBytes);
  parseRequestHead(w.headCopy, w.head);
  bindRequest();
  detached_ = true;
}

void Connection::bindRequest() {
  const RequestHead& head = ws_->head;
  Request& request = ws_->request;
  request.method = head.method;
  request.target = head.target;
  request.path = head.path;
  request.query = head.query;
  request.versionMajor = head.versionMajor;
  request.versionMinor = head.versionMinor;
  request.headers = head.headers;
}

void Connection::runHandler(const Handler& handler, bool& faulted) {
  BodyWriter writer(ws_->body);
  try {
    handler(writer, ws_->request);
  } catch (const std::exception& e) {
    faulted = true;
    logLine("http: handler fault serving " + peerText(fd_) + ": " + e.what() + "\n" +
            currentTrace());
  } catch (...) {
    faulted = true;
    logLine("http: handler fault serving " + peerText(fd_) + ": unknown exception\n" +
            currentTrace());
  }
}

// Reads the rest of the body, into `out` or dropping it, until it ends or
// `limit` bytes were taken. Memory grows with the bytes that arrive, within
// the budget; a connection ended to free memory returns failed with evicted_.
asio::awaitable<BodyRead> Connection::readBody(BodyState& body, ByteBuffer* out,
                                               std::uint64_t limit, std::string& error) {
  std::uint64_t taken = 0;
  askForBody();
  if (out && !ws_->bodyCharged) {
    if (out->capacity && !co_await waitForBudget(out->capacity)) co_return BodyRead::failed;
    ws_->bodyCharged = true;
  }
  for (;;) {
    if (!in_.empty()) {
      std::string_view data(in_.data.get() + in_.begin, in_.size());
      if (body.kind == BodyKind::length) {
        std::size_t n = static_cast<std::size_t>(
            std::min<std::uint64_t>({body.remaining, data.size(), limit - taken}));
        if (out) {
          if (!co_await roomFor(*out, n, out->size() + n)) co_return BodyRead::failed;
          std::memcpy(out->data.get() + out->end, data.data(), n);
          out->end += n;
        }
        in_.consume(n);
        body.remaining -= n;
        taken += n;
        if (body.remaining == 0) body.done = true;
      } else {
        std::string& sink = ws_->discard;
        sink.clear();
        auto result = body.chunked.feed(data, &sink, static_cast<std::size_t>(limit - taken));
        in_.consume(result.consumed);
        taken += sink.size();
        if (out && !sink.empty()) {
          if (!co_await roomFor(*out, sink.size(), SIZE_MAX)) co_return BodyRead::failed;
          std::memcpy(out->data.get() + out->end, sink.data(), sink.size());
          out->end += sink.size();
        }
        sink.clear();
        if (result.status == ChunkedDecoder::Status::bad) {
          error = malformedChunked;
          co_return BodyRead::failed;
        }
        if (result.status == ChunkedDecoder::Status::done) body.done = true;
      }
    }
    // Reaching the limit counts even when the body ended right there: a body
    // of exactly `limit` bytes is one byte too many.
    if (taken >= limit) co_return BodyRead::limit;
    if (body.done) co_return BodyRead::done;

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
    if (out && body.kind == BodyKind::length) {
      // A long body is read straight into its destination.
      std::size_t want = static_cast<std::size_t>(std::min(body.remaining, limit - taken));
      if (!co_await roomFor(*out, 1, out->size() + want)) co_return BodyRead::failed;
      into = out->data.get() + out->end;
      room = std::min(out->capacity - out->end, want);
    } else {
      in_.reserveTail(readBufferBytes);
      settle(true);
      into = in_.data.get() + in_.end;
      room = in_.capacity - in_.end;
      if (body.kind == BodyKind::length) {
        room = static_cast<std::size_t>(std::min<std::uint64_t>(room, body.remaining));
      }
    }
    armWatch();
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(into, room), useTuple);
    disarmWatch();
    if (ec || n == 0) {
      readFailed_ = true;
      error = unexpectedEof;
      co_return BodyRead::failed;
    }
    lastProgress_ = Clock::now();
    if (out && body.kind == BodyKind::length) {
      out->end += n;
      body.remaining -= n;
      taken += n;
      if (body.remaining == 0) body.done = true;
    } else {
      in_.end += n;
    }
  }
}

Connection::HeadCheck Connection::findHead(std::size_t& headEnd) {
  // Blank lines between requests are ignored.
  while (!in_.empty() && (in_.data[in_.begin] == '\r' || in_.data[in_.begin] == '\n')) {
    if (in_.data[in_.begin] == '\r' && (in_.size() < 2 || in_.data[in_.begin + 1] != '\n')) {
      break;
    }
    in_.consume(in_.data[in_.begin] == '\r' ? 2 : 1);
  }
  if (in_.empty()) return HeadCheck::needMore;
  std::string_view data(in_.data.get() + in_.begin, in_.size());
  headEnd = findHeadEnd(data, scanned_ > 3 ? scanned_ - 3 : 0);
  if (headEnd == std::string_view::npos) {
    scanned_ = data.size();
    return data.size() >= maxHeadBytes ? HeadCheck::tooLarge : HeadCheck::needMore;
  }
  scanned_ = 0;
  if (headEnd > maxHeadBytes) return HeadCheck::tooLarge;
  detached_ = false;
  if (parseRequestHead(data.substr(0, headEnd), ws_->head).status != HeadStatus::complete) {
    return HeadCheck::bad;
  }
  return HeadCheck::complete;
}

// Who answers the request; for Route::handler also which handler.
Route Connection::classify(std::string& cleaned, const Handler*& handler) {
  const RequestHead& head = ws_->head;
  if (head.target == "*") return Route::asterisk;
  if (head.method != "CONNECT") {
    if (!isCleanPath(head.path)) {
      cleaned = cleanPath(head.path);
      if (cleaned != head.path) return Route::redirect;
    }
  }
  handler = head.path.starts_with('/') ? loop_.router().find(head.path) : nullptr;
  return handler ? Route::handler : Route::notFound;
}

void Connection::startResponse(ResponseHead& response) {
  const RequestHead& head = ws_->head;
  const bool askedClose = wantsClose(head);
  response.http11 = head.atLeast11();
  response.headRequest = head.method == "HEAD";
  response.keepAlive10 = !response.http11 && !askedClose;
  response.close = askedClose;
  ws_->body.clear();
  ws_->extraHeaders.clear();
}

void Connection::answerRedirect(ResponseHead& response, const std::string& cleaned) {
  Workspace& w = *ws_;
  const RequestHead& head = w.head;
  response.status = 301;
  w.location.clear();
  if (!head.scheme.empty()) w.location.append(head.scheme).append("://").append(head.authority);
  w.location.append(escapePath(cleaned));
  if (!head.query.empty()) w.location.append("?").append(head.query);
  w.extraHeaders.append("Location: ").append(w.location).append("\r\n");
  if (head.method == "GET" || head.method == "HEAD") response.contentType = htmlType;
  if (head.method == "GET") {
    w.body.append("<a href=\"");
    appendEscapedHtml(w.body, w.location);
    w.body.append("\">Moved Permanently</a>.\n\n");
  }
}

void Connection::answerNotFound(ResponseHead& response) {
  response.status = 404;
  response.contentType = "text/plain; charset=utf-8";
  ws_->extraHeaders.append("X-Content-Type-Options: nosniff\r\n");
  ws_->body.append(notFoundBody);
}

// Serves the next request if its bytes are all buffered and nothing about it
// needs waiting; otherwise sets `slow` and leaves the buffer as it was.
Connection::Step Connection::serveBuffered(bool& slow) {
  Workspace& w = *ws_;
  std::size_t headEnd = 0;
  switch (findHead(headEnd)) {
    case HeadCheck::needMore:
      return Step::needMore;
    case HeadCheck::tooLarge:
    case HeadCheck::bad:
      slow = true;
      return Step::next;
    case HeadCheck::complete:
      break;
  }
  const RequestHead& head = w.head;
  Framing framing = requestFraming(head);
  BodyState body(framing);
  if (!framing.ok || !refusalReason(head).empty() || body.kind == BodyKind::chunked ||
      (body.kind == BodyKind::length && body.remaining > in_.size() - headEnd) ||
      body.remaining >= unreadBodyLimit) {
    slow = true;
    return Step::next;
  }
  std::string cleaned;
  const Handler* handler = nullptr;
  Route route = classify(cleaned, handler);
  if (findHeader(head, "Expect") || route == Route::asterisk) {
    slow = true;
    return Step::next;
  }

  // From here on the request is served without waiting.
  in_.consume(headEnd);
  std::string_view bodyBytes(in_.data.get() + in_.begin, static_cast<std::size_t>(body.remaining));
  in_.consume(bodyBytes.size());
  ResponseHead response;
  startResponse(response);
  bool faulted = false;
  std::size_t answersBefore = w.out.size();
  if (route == Route::redirect) {
    answerRedirect(response, cleaned);
  } else if (route == Route::notFound) {
    answerNotFound(response);
  } else {
    Request& request = w.request;
    resetRequest(request);
    bindRequest();
    if (formReadsBody(request)) request.body = bodyBytes;
    runHandler(*handler, faulted);
  }
  if (faulted) {
    w.out.resize(answersBefore);
    return Step::close;
  }
  response.extraHeaders = w.extraHeaders;
  return appendResponse(w.out, response, w.body) ? Step::close : Step::next;
}

asio::awaitable<Connection::Step> Connection::serveOne() {
  Workspace& w = *ws_;
  std::size_t headEnd = 0;
  switch (findHead(headEnd)) {
    case HeadCheck::needMore:
      co_return Step::needMore;
    case HeadCheck::tooLarge:
      co_return co_await answerAndClose(answer431, true);
    case HeadCheck::bad:
      co_return co_await answerAndClose(answer400, false);
    case HeadCheck::complete:
      break;
  }
  std::string_view headBytes(in_.data.get() + in_.begin, headEnd);
  RequestHead& head = w.head;
  Framing framing = requestFraming(head);
  if (!framing.ok) co_return co_await answerAndClose(answer400, false);
  if (std::string_view reason = refusalReason(head); !reason.empty()) {
    std::string answer(answer400);
    answer.append(": ").append(reason);
    co_return co_await answerAndClose(answer, false);
  }
  in_.consume(headEnd);

  BodyState body(framing);
  ResponseHead response;
  startResponse(response);
  const bool http11 = response.http11;
  const bool askedClose = response.close;

  const Header* expectHeader = findHeader(head, "Expect");
  std::string_view expect = expectHeader ? expectHeader->value : std::string_view{};
  continuePending_ = false;
  if (!expect.empty()) {
    if (!expectsContinue(expect)) {
      response.status = 417;
      response.close = true;
      appendResponse(w.out, response, {});
      co_await flush();
      co_return Step::close;
    }
    continuePending_ = http11 && body.announced();
  }

  bool pause = false;
  bool faulted = false;
  std::size_t answersBefore = w.out.size();
  std::string error;
  std::string cleaned;
  const Handler* handler = nullptr;
  Route route = classify(cleaned, handler);

  if (route == Route::asterisk) {
    if (head.method == "OPTIONS") {
      if (body.announced() && !askedClose) {
        detachHead(headBytes);
        BodyRead read = co_await readBody(body, nullptr, optionsBodyLimit + 1, error);
        if (evicted_) co_return co_await answerEvicted();
        if (read == BodyRead::limit) {
          response.close = true;
          pause = true;
        } else if (read == BodyRead::failed) {
          response.close = true;
        }
      }
    } else {
      response.status = 400;
      if (http11) response.close = true;
    }
  } else if (route == Route::redirect) {
    answerRedirect(response, cleaned);
  } else if (route == Route::notFound) {
    answerNotFound(response);
  } else {
    Request& request = w.request;
    resetRequest(request);
    bindRequest();
    if (formReadsBody(request)) {
      askForBody();
      if (body.kind == BodyKind::length && in_.size() >= body.remaining) {
        // The whole body is here already: the form reads it in place.
        request.body = std::string_view(in_.data.get() + in_.begin,
                                        static_cast<std::size_t>(std::min<std::uint64_t>(
                                            body.remaining, maxFormBodyBytes + 1)));
        in_.consume(request.body.size());
        body.remaining -= request.body.size();
        body.done = body.remaining == 0;
      } else if (body.announced()) {
        detachHead(headBytes);
        w.requestBody.begin = w.requestBody.end = 0;
        BodyRead read = co_await readBody(body, &w.requestBody, maxFormBodyBytes + 1, error);
        if (evicted_) co_return co_await answerEvicted();
        if (read == BodyRead::failed) {
          request.bodyError = error;
        } else {
          request.body = std::string_view(w.requestBody.data.get(), w.requestBody.size());
        }
      }
    }
    runHandler(*handler, faulted);
  }

  if (faulted) {
    w.out.resize(answersBefore);
    co_await flush();
    co_return Step::close;
  }

  // Settle what is left of the request body before the answer goes out.
  if (!body.done && !response.close) {
    if (continuePending_) {
      // The client may never send a body it was not asked for.
      response.close = true;
    } else if (body.kind == BodyKind::length && body.remaining >= unreadBodyLimit) {
      response.close = true;
      pause = true;
    } else {
      detachHead(headBytes);
      BodyRead read = co_await readBody(body, nullptr, unreadBodyLimit + 1, error);
      if (evicted_) co_return co_await answerEvicted();
      if (read == BodyRead::limit) {
        response.close = true;
        pause = true;
      } else if (read == BodyRead::failed) {
        response.close = true;
      }
    }
  }
  if (!body.done) response.close = true;

  response.extraHeaders = w.extraHeaders;
  bool close = appendResponse(w.out, response, w.body);
  if (!close) co_return Step::next;
  // The co_await stays out of the && : g++ 12 resumes such a frame at a bad point.
  bool sent = co_await flush();
  if (sent && pause) co_await closeWithPause();
  co_return Step::close;
}

void Connection::start(Owner self) {
  // The descriptor was accepted non-blocking; keep-alive probing and
  // TCP_NODELAY come from the listening socket, whose options every accepted
  // connection inherits. A new connection's first request is often there already.
  onReadable(std::move(self));
}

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
    spawn(std::move(self), After::serve);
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
        spawn(std::move(self), After::flushThenServe);
        return;
      }
      continue;
    }
    bool slow = false;
    Step step = c.serveBuffered(slow);
    if (slow) {
      spawn(std::move(self), After::serve);
      return;
    }
    if (step == Step::next) continue;
    if (step == Step::close) {
      if (!c.writeNow()) spawn(std::move(self), After::flushThenClose);
      return;
    }
    // A request larger than the allowance waits for its bytes on the coroutine path.
    if (c.needsRoom()) {
      spawn(std::move(self), After::serve);
      return;
    }
    break;
  }
  // Answers to every request of this read leave in one write.
  if (!c.writeNow()) {
    spawn(std::move(self), After::flushThenPark);
    return;
  }
  park(std::move(self));
}

// The poll set is level-triggered: a parked connection with bytes waiting is
// reported on every round until it reads them, so parking needs no re-arming
// call, and a read that left bytes behind is simply taken up again.
void Connection::park(Owner self) {
  Connection& c = *self;
  c.idle();
  if (c.charged_) c.settle(true);
  if (!c.polled_) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = &c;
    if (::epoll_ctl(c.loop_.pollFd(), EPOLL_CTL_ADD, c.fd_, &event) != 0) return;
    c.polled_ = true;
  }
  c.loop_.linkParked(self.release());
}

void Connection::wake(Connection* parked) {
  parked->loop_.unlinkParked(parked);
  onReadable(Owner(parked));
}

void Connection::spawn(Owner self, After after) {
  // While on the coroutine path the connection waits through the reactor only.
  if (self->polled_) {
    ::epoll_ctl(self->loop_.pollFd(), EPOLL_CTL_DEL, self->fd_, nullptr);
    self->polled_ = false;
  }
  if (!self->registerSocket()) return;
  Loop& loop = self->loop_;
  loop.slowStarted();
  asio::co_spawn(loop.io(), slowTask(std::move(self), after), asio::detached);
}

asio::awaitable<void> Connection::slowTask(Owner self, After after) {
  Connection& c = *self;
  // Counted until the task ends, however it ends (the loop may destroy it).
  struct Counted {
    Loop& loop;
    ~Counted() { loop.slowEnded(); }
  } counted{c.loop_};
  c.lastProgress_ = Clock::now();
  if (after == After::flushThenServe) {
    if (!co_await c.flush()) co_return;
    after = After::serve;
  }
  if (after == After::serve) {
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
  if (!sent || after == After::flushThenClose || c.readFailed_) co_return;
  park(std::move(self));
}

Loop::Loop(const Router& router, const tcp& protocol, MemoryBudget& budget)
    : router_(router),
      protocol_(protocol),
      budget_(budget),
      wakeFd_(::eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK)),
      poll_(io_, ::epoll_create1(EPOLL_CLOEXEC)) {
  epoll_event event{};
  event.events = EPOLLIN | EPOLLET;
  event.data.ptr = nullptr;
  ::epoll_ctl(pollFd(), EPOLL_CTL_ADD, wakeFd_, &event);
}

Loop::~Loop() {
  while (parked_) {
    Connection* c = parked_;
    unlinkParked(c);
    delete c;
  }
  for (int fd : handoff_) ::close(fd);
  ::close(wakeFd_);
}

int Loop::pollFd() {
  return poll_.native_handle();
}

void Loop::hand(int fd) {
  bool first;
  {
    std::lock_guard lock(handoffLock_);
    first = handoff_.empty();
    handoff_.push_back(fd);
  }
  // The loop takes every waiting socket when it sees the signal, so only the
  // first one since then needs to signal.
  if (first) signal();
}

void Loop::stop() {
  stopping_.store(true);
  signal();
}

// Modifying an edge-triggered entry whose descriptor is readable reports it
// once more: one call, and nothing for the loop to read back.
void Loop::signal() {
  epoll_event event{};
  event.events = EPOLLIN | EPOLLET;
  event.data.ptr = nullptr;
  ::epoll_ctl(pollFd(), EPOLL_CTL_MOD, wakeFd_, &event);
}

void Loop::run() {
  constexpr int maxEvents = 256;
  epoll_event events[maxEvents];
  while (!stopping_.load(std::memory_order_relaxed)) {
    if (slowTasks_ == 0 && !armed_) {
      // With memory to trim, an idle second ends the wait.
      const bool trim = released_ || largeWorkspaces_ > 0;
      int n = wait(events, maxEvents, trim ? spareIdleMs : -1);
      if (n == 0 && trim) dropLargeSpares();
      dispatch(events, n);
      continue;
    }
    // Connections wait in the reactor too: it watches the poll set until
    // the set next reports, and the loop blocks in it meanwhile.
    if (!armed_) armPoll();
    if (io_.stopped()) io_.restart();
    io_.run_one();
  }
}

int Loop::wait(epoll_event* events, int maxEvents, int timeoutMs) {
  int n = 0;
  spin_.wait(
      [&] {
        n = ::epoll_wait(pollFd(), events, maxEvents, 0);
        return n != 0;
      },
      [&] { n = ::epoll_wait(pollFd(), events, maxEvents, timeoutMs); });
  return std::max(n, 0);
}

void Loop::dropLargeSpares() {
  for (auto& workspace : workspaces_) {
    if (workspace->holdsLarge) workspace->trim(false);
  }
  largeWorkspaces_ = 0;
  released_ = false;
  // Freed blocks of the heap go back to the system too.
  ::malloc_trim(0);
}

void Loop::dispatch(const epoll_event* events, int count) {
  for (int i = 0; i < count; ++i) {
    if (events[i].data.ptr) {
      Connection::wake(static_cast<Connection*>(events[i].data.ptr));
    } else {
      takeHandedOver();
    }
  }
}

void Loop::takeHandedOver() {
  {
    std::lock_guard lock(handoffLock_);
    taking_.swap(handoff_);
  }
  for (int fd : taking_) {
    Connection::start(std::make_unique<Connection>(*this, fd, protocol_));
  }
  taking_.clear();
}

// Asio's wait modifies the poll set's entry in the reactor, which checks the
// set afresh: events left in it, or arrived while nobody watched, report again.
void Loop::armPoll() {
  armed_ = true;
  poll_.async_wait(asio::posix::stream_descriptor::wait_read, [this](const asio::error_code& ec) {
    armed_ = false;
    if (!ec) pollReady();
  });
}

void Loop::pollReady() {
  constexpr int maxEvents = 256;
  epoll_event events[maxEvents];
  dispatch(events, ::epoll_wait(pollFd(), events, maxEvents, 0));
}

void Loop::linkParked(Connection* c) {
  c->prevParked_ = nullptr;
  c->nextParked_ = parked_;
  if (parked_) parked_->prevParked_ = c;
  parked_ = c;
}

void Loop::unlinkParked(Connection* c) {
  if (c->prevParked_) {
    c->prevParked_->nextParked_ = c->nextParked_;
  } else {
    parked_ = c->nextParked_;
  }
  if (c->nextParked_) c->nextParked_->prevParked_ = c->prevParked_;
  c->prevParked_ = c->nextParked_ = nullptr;
}

ByteBuffer Loop::takeBuffer() {
  if (!buffers_.empty()) {
    ByteBuffer buffer = std::move(buffers_.back());
    buffers_.pop_back();
    return buffer;
  }
  ByteBuffer buffer;
  buffer.capacity = readBufferBytes;
  buffer.data = std::make_unique_for_overwrite<char[]>(buffer.capacity);
  return buffer;
}

void Loop::giveBuffer(ByteBuffer buffer) {
  if (!buffer.data || buffer.capacity < readBufferBytes || buffer.capacity > maxPooledBufferBytes ||
      buffers_.size() >= maxPooled) {
    return;
  }
  buffer.begin = buffer.end = 0;
  buffers_.push_back(std::move(buffer));
}

std::unique_ptr<Workspace> Loop::takeWorkspace() {
  if (!workspaces_.empty()) {
    auto workspace = std::move(workspaces_.back());
    workspaces_.pop_back();
    if (workspace->holdsLarge) --largeWorkspaces_;
    return workspace;
  }
  return std::make_unique<Workspace>();
}

void Loop::giveWorkspace(std::unique_ptr<Workspace> workspace) {
  if (workspace->requestBody.capacity > maxPooledStringBytes) released_ = true;
  if (workspaces_.size() >= maxPooled) return;
  workspace->trim(largeWorkspaces_ < maxLargePooled);
  if (workspace->holdsLarge) ++largeWorkspaces_;
  workspaces_.push_back(std::move(workspace));
}

}  // namespace http
