// SPDX-License-Identifier: Apache-2.0
#pragma once
// One event loop on one thread: the poll set in which idle connections wait,
// the hand-off of accepted sockets, and the bridge to the Asio reactor.

#include <sys/epoll.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include "http/loop/accept_gate.hpp"
#include "http/loop/spin_budget.hpp"
#include "http/loop/work_pool.hpp"
#include "http/memory/loop_memory.hpp"
#include "http/request/router.hpp"

namespace http {

class Loop;

// Where a descriptor stands in a loop's poll set: not in it, in it as a new
// socket that no waiter owns yet, in it as its parked waiter's, or in it for
// one wait of a waiter that stays its owner's.
enum class Watched : std::uint8_t { no, asNew, yes, once };

// Something that waits in a loop's poll set for its descriptor to become
// readable (or to end). While it waits, the loop owns it.
class Waiter {
 public:
  virtual ~Waiter() = default;
  // The descriptor is readable, ended or failed; the loop gives up ownership.
  virtual void ready() = 0;

 private:
  friend class Loop;
  Waiter* prev_ = nullptr;
  Waiter* next_ = nullptr;
};

// The loop's thread waits in the loop's own poll set, which holds every
// waiter, the hand-off signal and the listening socket, polling it for a while before it sleeps
// when events come close together. While some connection is on the
// coroutine path, the thread runs the Asio reactor instead, which then
// watches the poll set as one of its descriptors.
//
// What its connections hold beyond their allowances is charged to the
// server's memory budget, which all loops share.
class Loop {
 public:
  // The listening socket that every loop accepts from, under one gate.
  struct Listener {
    int fd = -1;
    AcceptGate* gate = nullptr;
    // Every loop of the server, this one among them.
    std::span<Loop* const> loops;
    // "accept tcp ADDR: accept: ", the start of every failure's text.
    std::string failurePrefix;
  };

  // Called on the loop's thread for each socket handed over, once it is
  // readable or, where it could not be watched, at once.
  using Start = void (*)(Loop& loop, int fd, Watched watched);

  // Large requests are carried out on `workers`, or on the loop without them;
  // large blocks are freed on `freer`, or on the loop without it.
  Loop(const Router& router, MemoryBudget& budget, Start start, WorkPool* workers = nullptr,
       WorkPool* freer = nullptr);
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  asio::io_context& io() { return io_; }
  const Router& router() const { return router_; }
  MemoryBudget& budget() { return memory_.budget(); }
  Pools& pools() { return memory_.pools(); }
  LoopMemory& memory() { return memory_; }
  WorkPool* workers() { return workers_; }

  // Runs the loop on the calling thread until stop().
  void run();
  // Hands an accepted socket to the loop (from any thread). It joins the poll
  // set at once, so the loop first hears of it when its first bytes are
  // there. Where it cannot be watched, it waits in a queue instead, and the
  // first one queued since the loop last took them signals it.
  void hand(int fd);
  // Accepts from `listener` whenever it has connections waiting, from the
  // loop's own thread (call before run(); `listener` outlives the loop).
  void listen(const Listener* listener);
  // Ends run() (from any thread); sockets handed over but not yet taken are closed.
  void stop();
  // Has `done` called on the loop's thread (from any thread), soon; never
  // once the loop has stopped.
  void runOnLoop(std::function<void()> done);

  // Waits for `fd` to become readable; the loop owns `waiter` until ready().
  // False when the descriptor cannot be watched (the waiter stays the caller's).
  bool park(Waiter* waiter, int fd, Watched& watched);
  // Stops watching `fd` (a parked waiter that leaves for the coroutine).
  void unwatch(int fd, Watched& watched);
  // Waits once for `events` (EPOLLIN, EPOLLOUT) on `fd`, for a waiter that
  // stays its owner's: ready() is called once, after which the descriptor
  // stays in the poll set, unwatched. False when it cannot be watched.
  bool watchOnce(Waiter* waiter, int fd, std::uint32_t events, Watched& watched);

  // Every connection on the loop counts itself out here when it ends.
  void connectionEnded() { connections_.fetch_sub(1, std::memory_order_relaxed); }
  std::size_t connections() const { return connections_.load(std::memory_order_relaxed); }

  // Connections on the coroutine path count themselves here.
  void slowStarted() { ++slowTasks_; }
  void slowEnded() { --slowTasks_; }

  // With memory to trim, the loop trims it after this long idle.
  static constexpr int trimAfterIdleMs = 1000;

 private:
  const Router& router_;
  const Start start_;
  WorkPool* const workers_;
  WorkPool* const freer_;  // where large blocks are freed, if anywhere else
  LoopMemory memory_;
  std::size_t slowTasks_ = 0;
  bool armed_ = false;  // the reactor watches the poll set
  SpinBudget spin_;     // polling for the next events before sleeping

  // Sockets handed over by the accepting thread, and the signal that some are
  // waiting: an eventfd that stays readable, registered edge-triggered, and
  // re-armed to report once more.
  std::mutex handoffLock_;
  std::vector<int> handoff_;
  std::vector<int> taking_;
  // Work finished elsewhere that the loop's thread goes on with, signalled
  // the same way.
  std::vector<std::function<void()>> done_;
  std::vector<std::function<void()>> doing_;
  // Sockets in the poll set that have not been readable yet, closed with the
  // loop if they never are.
  std::mutex newLock_;
  std::unordered_set<int> new_;
  int wakeFd_ = -1;
  std::atomic<bool> stopping_{false};

  // Connections handed to this loop or accepted by it that have not ended.
  std::atomic<std::size_t> connections_{0};
  const Listener* listener_ = nullptr;
  bool listening_ = false;  // the listening socket is in the poll set
  int resumeFd_ = -1;       // a timer for the end of an accept delay
  // A new connection stays on the loop that accepted it unless that loop
  // holds more than this many connections above the least loaded one.
  static constexpr std::size_t balanceSlack = 1;

  // Last, so that it goes first: destroying it ends the connections' tasks,
  // which give their memory back to the pools above.
  // Only the loop's own thread touches the context and its sockets, so it
  // needs no locking at all.
  asio::io_context io_{ASIO_CONCURRENCY_HINT_UNSAFE};
  // The poll set, watched by the reactor while connections are on the
  // coroutine path: one wait per round of events, however many it reports.
  asio::posix::stream_descriptor poll_;
  Waiter* parked_ = nullptr;

  int pollFd();
  void signal();
  // Waits for the poll set's next events, at most `timeoutMs` (-1: no limit).
  int wait(epoll_event* events, int maxEvents, int timeoutMs);
  void armPoll();
  void pollReady();
  void dispatch(const epoll_event* events, int count);
  void takeHandedOver();
  void acceptReady(int most);
  void place(int fd);
  void watchListener();
  void pauseAccepting(AcceptGate::Clock::time_point until);
  void takeNew(int fd);
  void freeLeftovers();
  bool worthTrimming() const;
  std::uint64_t trimmedAfter_ = 0;  // the batches freed elsewhere when the loop last trimmed
  void link(Waiter* waiter);
  void unlink(Waiter* waiter);
};

}  // namespace http
