#pragma once
// The connection itself, shared by the files that define it: connection.cpp
// (the drivers that carry out each request's plan) and connection_memory.cpp
// (what a connection holds, its charge to the budget, and giving way).

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "http/body_reader.hpp"
#include "http/loop.hpp"
#include "http/memory_budget.hpp"
#include "http/pools.hpp"
#include "http/request_head.hpp"
#include "http/request_plan.hpp"

namespace http::conn {

using asio::ip::tcp;
// Sockets bound to a loop's own executor: no type-erased executor per operation.
using Socket = asio::basic_stream_socket<tcp, asio::io_context::executor_type>;
inline constexpr auto useTuple = asio::experimental::as_tuple(asio::use_awaitable);
using Clock = MemoryBudget::Clock;

// A waiting connection keeps a partial request of up to this size in a buffer
// of its own, so that the loop's buffer can serve others meanwhile.
inline constexpr std::size_t partialCopyBytes = 1024;

// A connection's allowance, never charged to the memory budget nor waited
// for: its read buffer up to readBufferBytes, and its answers, response body
// and head copy together up to answerAllowance. A page request fits in it.
inline constexpr std::size_t answerAllowance = 32 * 1024;
// A head that may need more than fieldAllowance once parsed takes the rest
// from the budget before it is parsed; one this short never does.
inline constexpr std::size_t headCountedFrom = 512;
// A connection serves no further pipelined request while this much of its
// answers waits to be sent; it goes on once the socket has taken them.
inline constexpr std::size_t maxPendingAnswers = 256 * 1024;
// Room kept free for the next answers before another pipelined request is
// served; the answers' memory starts at this size, half the allowance, which
// leaves the other half for the response body and the head's copy, and grows,
// within the budget, by doubling.
inline constexpr std::size_t answerRoom = 16 * 1024;
// A request body's buffer starts at this size (or the announced length, when
// smaller) and doubles as its bytes arrive.
inline constexpr std::size_t bodyFirstBytes = 64 * 1024;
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
// Answers are written at most this much at a time, for the same reason.
inline constexpr std::size_t maxWriteAtOnce = 256 * 1024;
// A connection waiting for budget tries again this often, and looks every
// peerCheckEvery tries whether its peer has closed its side.
inline constexpr auto budgetRetry = std::chrono::milliseconds(10);
inline constexpr unsigned peerCheckEvery = 10;
// While the budget is short, a connection that holds budget and whose peer
// has moved no byte for silenceLimit is ended; holders look every watchPeriod.
// One that waits for budget while its peer's bytes wait in the socket is held
// back by the server, not by its peer: it waits its turn, and is ended only
// when no memory has been granted for heldBackLimit (holders that all wait
// for each other must make room), the one that has held memory longest
// first, never the first in line. Silent holders go before that: silenceLimit is the shorter.
inline constexpr auto silenceLimit = std::chrono::milliseconds(400);
inline constexpr auto longestSilence = std::chrono::seconds(2);
inline constexpr auto heldBackLimit = std::chrono::milliseconds(500);
inline constexpr auto watchPeriod = std::chrono::milliseconds(50);

enum class BodyRead { done, limit, failed };

// What of `bytes` lies beyond `allowance`.
inline std::size_t over(std::size_t bytes, std::size_t allowance) {
  return bytes > allowance ? bytes - allowance : 0;
}

// The memory of a parsed head beyond its bytes: the field list and the decoded path.
inline std::size_t parsedHeadBytes(const RequestHead& head) {
  return head.headers.capacity() * sizeof(Header) + head.decodedPath.capacity();
}

// Serves the requests of one connection, one after another, as the exchange
// plans them. Requests whose bytes are all buffered are served by plain
// callbacks; a request that has to wait for more of its body, for memory or
// for time moves the connection onto a coroutine until it is done. Whoever
// holds the Owner keeps it alive: the coroutine, or, while the connection
// waits for its next bytes, the loop.
class Connection final : public Waiter {
 public:
  using Owner = std::unique_ptr<Connection>;

  Connection(Loop& loop, int fd, Watched watched)
      : loop_(loop),
        socket_(loop.io()),
        fd_(fd),
        v6_(loop.protocol() == tcp::v6()),
        watched_(watched) {}
  ~Connection() override {
    if (watch_) watch_->owner = nullptr;
    release();
    if (!socket_.is_open() && fd_ >= 0) ::close(fd_);
    loop_.connectionEnded();
  }

  // The descriptor was accepted non-blocking; keep-alive probing and
  // TCP_NODELAY come from the listening socket, whose options every accepted
  // connection inherits. A new connection is started once it is readable
  // (or, where it could not be watched, at once).
  static void start(Owner self) { onReadable(std::move(self)); }
  void ready() override { onReadable(Owner(this)); }

 private:
  enum class Step { next, needMore, slow, close };
  enum class Then { serve, flushThenServe, flushThenPark, flushThenClose };
  struct HeadFound {
    // needsBudget: the head's parsed form needs `extra` bytes of budget first;
    // needsParse: the head is long enough to be parsed on a worker.
    enum Status { complete, needMore, tooLarge, bad, needsBudget, needsParse } status;
    std::size_t end = 0;
    std::size_t extra = 0;
  };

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
  static void spawn(Owner self, Then then);
  Step serveBuffered();

  // Coroutine path.
  static asio::awaitable<void> slowTask(Owner self, Then then);
  asio::awaitable<Step> serveOne();
  asio::awaitable<BodyRead> readBody(BodyReader& body, ByteBuffer* out, std::string& error);
  asio::awaitable<After> dropBody(BodyReader& body, std::uint64_t limit);
  asio::awaitable<bool> flush();
  asio::awaitable<void> closeWithPause();
  asio::awaitable<Step> answerAndClose(After after);
  asio::awaitable<bool> readMore();
  asio::awaitable<bool> waitForBudget(std::size_t extra);
  bool peerClosed() const;
  // Room for `n` more bytes in `buffer`, growing it up to `most`; what it
  // grows beyond `allowance` is waited for.
  asio::awaitable<bool> roomFor(ByteBuffer& buffer, std::size_t n, std::size_t most,
                                std::size_t allowance);
  asio::awaitable<Step> answerEvicted();
  // Runs `job` on the server's workers; the connection waits meanwhile, and
  // nothing on the loop touches it.
  asio::awaitable<void> onWorkers(std::function<void()> job);
  // The same for building an answer, whose memory the job takes before it
  // grows; the charge is settled after.
  asio::awaitable<void> answerOnWorkers(std::function<void()> job);

  // Steps both paths share.
  // With `granted`, the budget a head needed was taken already; with
  // `parseAway`, a long head is left to be parsed on a worker.
  HeadFound findHead(bool granted = false, bool parseAway = false);
  std::size_t roomForParsedHead(std::string_view head, bool granted);
  Plan& plan();
  bool respond(Plan& plan);
  bool finish(Plan& plan);
  // On a worker: frames the answer once its memory is had; false when the
  // connection must give way instead.
  bool frameOffLoop(Plan& plan, bool& closes);
  bool writeNow();
  bool registerSocket();
  void acquire();
  void idle();
  void release();
  // Tells the loop what of the allowance the connection holds now.
  void syncAllowance();
  void detachHead();

  // In connection_memory.cpp: what the connection holds beyond its allowance, and
  // bringing its charge to that (forced: the memory is held already).
  std::size_t chargeable() const;
  void settle();
  // On a worker, before `s` (an answer's body or the answers) grows by `n`:
  // takes what it needs beyond the allowance from the budget, waiting as a
  // holder held back by the server; false when it must give way instead.
  // It grows by doubling, or with `exact` to just what is needed.
  bool roomInAnswer(std::string& s, std::size_t n, bool exact = false);
  bool takeOffLoop(std::size_t extra);
  // Whether the next pipelined request may be served now: little enough of
  // the answers waits, and their memory can grow within the budget.
  bool roomForAnswers();
  // A partial request that fills a plain read buffer: it grows on the coroutine path.
  bool needsRoom() const { return in_.size() >= readBufferBytes; }
  // What a watched connection waits for on its peer.
  enum class Waiting { read, write };
  void armWatch(Waiting waiting);
  void disarmWatch() { watching_ = false; }
  void scheduleWatch();
  void onWatch();
  // A peer that pauses between its bytes is allowed twice its longest pause
  // so far, up to longestSilence: an honest client that sends in bursts is
  // told apart from one that sent once and went quiet.
  bool silentTooLong(Clock::time_point now, Clock::duration limit) const {
    const Clock::duration allowed =
        std::clamp<Clock::duration>(2 * longestPause_, limit, longestSilence);
    return charged_ > 0 && loop_.budget().isShort(now) && now - lastProgress_ >= allowed;
  }
  // A byte moved: the pause before it is the peer's.
  void progressed() {
    const Clock::time_point now = Clock::now();
    longestPause_ = std::max(longestPause_, now - lastProgress_);
    lastProgress_ = now;
  }

  Loop& loop_;
  // The descriptor is read and written directly and waits for readability in
  // the loop's poll set while the connection is parked. It joins the loop's
  // reactor (socket_) only when a request has to wait on the coroutine path.
  Socket socket_;
  int fd_;  // -1 once closed through socket_
  bool v6_;
  Watched watched_;  // in the loop's poll set
  ByteBuffer in_;
  std::size_t scanned_ = 0;
  bool detached_ = false;
  // Set once a read has failed or met the end of the stream: the reactor will
  // not report that end again, so nothing may wait to read after it.
  bool readFailed_ = false;
  // Set when the connection is ended to free memory for others.
  bool evicted_ = false;
  // Set while a worker builds the answer, whose memory it then takes before
  // it grows; gaveWay_ when the budget could not be had.
  bool offLoop_ = false;
  bool gaveWay_ = false;
  bool watchingRead_ = false;         // the watched wait is a read
  bool watching_ = false;             // a wait on the peer is being watched
  bool watchPending_ = false;         // the watch timer is set
  std::size_t charged_ = 0;           // bytes taken from the loop's budget
  Clock::time_point chargedSince_{};  // when charged_ last grew from nothing
  // Counts `bytes` as charged, which the budget has given.
  void chargeTo(std::size_t bytes) {
    if (charged_ == 0 && bytes > 0) chargedSince_ = Clock::now();
    charged_ = bytes;
  }
  void addCharge(std::size_t extra) { chargeTo(charged_ + extra); }
  std::size_t allowance_ = 0;         // bytes of the allowance held, as the loop knows
  Clock::time_point lastProgress_{};  // when a byte last moved, on the coroutine path
  Clock::duration longestPause_{};    // the longest wait for the peer since then
  std::shared_ptr<Watch> watch_;
  std::unique_ptr<Workspace> ws_;

  friend class AnswerWriter;
};

}  // namespace http::conn
