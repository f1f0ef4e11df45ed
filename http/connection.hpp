#pragma once
// One event loop and the connections it serves.

#include <sys/epoll.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include "http/memory_budget.hpp"
#include "http/router.hpp"
#include "http/spin_budget.hpp"

namespace http {

struct Workspace;
class Connection;

// Bytes read from a connection, viewed from `begin` to `end`.
struct ByteBuffer {
  std::unique_ptr<char[]> data;
  std::size_t capacity = 0;
  std::size_t begin = 0;
  std::size_t end = 0;

  std::size_t size() const { return end - begin; }
  bool empty() const { return begin == end; }
  // Drops `n` bytes from the front.
  void consume(std::size_t n);
  // Makes room for at least `n` bytes after `end`, moving the data to the
  // front or, where that is not enough, growing to exactly what is needed.
  void reserveTail(std::size_t n);
  // Frees the memory.
  void reset() { *this = ByteBuffer{}; }
};

// One event loop on one thread, with the memory its active connections share:
// an idle connection holds no buffer, it takes one from here when readable.
//
// The loop's thread waits in the loop's own poll set, which holds every
// parked connection and the hand-off signal, polling it for a while before it
// sleeps when events come close together. While some connection is on the
// coroutine path, the thread runs the Asio reactor instead, which then
// watches the poll set as one of its descriptors.
//
// What its connections hold beyond their allowances is charged to the
// server's memory budget, which all loops share.
class Loop {
 public:
  Loop(const Router& router, const asio::ip::tcp& protocol, MemoryBudget& budget);
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  asio::io_context& io() { return io_; }
  const Router& router() const { return router_; }
  MemoryBudget& budget() { return budget_; }

  // Runs the loop on the calling thread until stop().
  void run();
  // Hands an accepted socket to the loop (from any thread).
  void hand(int fd);
  // Ends run() (from any thread); sockets handed over but not yet taken are closed.
  void stop();

  ByteBuffer takeBuffer();
  void giveBuffer(ByteBuffer buffer);
  std::unique_ptr<Workspace> takeWorkspace();
  void giveWorkspace(std::unique_ptr<Workspace> workspace);

  // The poll set in which parked connections wait to become readable, and the
  // list that owns them meanwhile.
  int pollFd();
  void linkParked(Connection* c);
  void unlinkParked(Connection* c);

  // A connection gave memory back: once idle, the loop trims what it keeps.
  void noteReleased() { released_ = true; }

  // Connections on the coroutine path count themselves here.
  void slowStarted() { ++slowTasks_; }
  void slowEnded() { --slowTasks_; }

  // Spare workspaces that may keep the memory of a large request body; they
  // are freed when the loop has been idle for spareIdleMs.
  static constexpr std::size_t maxLargePooled = 8;
  static constexpr int spareIdleMs = 1000;

 private:
  const Router& router_;
  const asio::ip::tcp protocol_;
  MemoryBudget& budget_;
  std::vector<ByteBuffer> buffers_;
  std::vector<std::unique_ptr<Workspace>> workspaces_;
  std::size_t largeWorkspaces_ = 0;  // spare workspaces that kept a large body's memory
  std::size_t slowTasks_ = 0;
  bool armed_ = false;     // the reactor watches the poll set
  bool released_ = false;  // memory came back since the loop last trimmed
  SpinBudget spin_;        // polling for the next events before sleeping

  // Sockets handed over by the accepting thread, and the signal that some are
  // waiting: an eventfd that stays readable, registered edge-triggered, and
  // re-armed to report once more.
  std::mutex handoffLock_;
  std::vector<int> handoff_;
  std::vector<int> taking_;
  int wakeFd_ = -1;
  std::atomic<bool> stopping_{false};

  // Last, so that it goes first: destroying it ends the connections' tasks,
  // which give their memory back to the pools above.
  // Only the loop's own thread touches the context and its sockets, so it
  // needs no locking at all.
  asio::io_context io_{ASIO_CONCURRENCY_HINT_UNSAFE};
  // The poll set, watched by the reactor while connections are on the
  // coroutine path: one wait per round of events, however many it reports.
  asio::posix::stream_descriptor poll_;
  Connection* parked_ = nullptr;

  void signal();
  // Waits for the poll set's next events.
  int wait(epoll_event* events, int maxEvents, int timeoutMs);
  void armPoll();
  void pollReady();
  void dispatch(const epoll_event* events, int count);
  void takeHandedOver();
  // Frees the spares that keep large memory, and what the allocator keeps free.
  void dropLargeSpares();
};

}  // namespace http
