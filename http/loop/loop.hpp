// SPDX-License-Identifier: Apache-2.0
#pragma once
// One event loop on one thread: its poll set, its timers, the tasks that wait
// for their turn after the others, and the hand-off of accepted sockets and
// of work finished elsewhere.

#include <sys/epoll.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "http/loop/accept_gate.hpp"
#include "http/loop/task.hpp"
#include "http/loop/timers.hpp"
#include "http/loop/work_pool.hpp"
#include "http/memory/loop_memory.hpp"

namespace http {

// What the loop's connections answer with; the loop only hands it on.
class Router;

// Where a descriptor stands in a loop's poll set: not in it, in it as a new
// socket that no task owns yet, in it for readability for as long as it
// stays (level-triggered), or in it for one report at a time.
enum class Watched : std::uint8_t { no, asNew, readable, once };

// The loop's thread waits in the loop's own poll set, which holds the tasks'
// descriptors, the hand-off signal and the listening socket, for at most
// the time to its nearest timer, or not at all while tasks wait for their
// turn. Each round it sees to the events, then to the timers due, then to
// the tasks whose turn came.
//
// The loop owns the tasks it is given (adopt) and ends those left when it
// ends. What its connections hold beyond their allowances is charged to the
// server's memory budget, which all loops share.
class Loop {
 public:
  using Clock = Timer::Clock;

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

  // The loop owns `task` from here on, until drop(); it deletes the tasks
  // it still owns when it ends.
  void adopt(Task* task);
  void drop(Task* task);

  // Waits for `fd` to be readable, for as long as it stays in the poll set:
  // the task's ready() is called on every round that finds bytes there.
  // False when the descriptor cannot be watched.
  bool watchReadable(Task* task, int fd, Watched& watched);
  // Waits once for `events` (EPOLLIN, EPOLLOUT) on `fd`: ready() is called
  // once, after which the descriptor stays in the poll set, unwatched.
  // False when it cannot be watched.
  bool watchOnce(Task* task, int fd, std::uint32_t events, Watched& watched);
  // Takes `fd` out of the poll set.
  void unwatch(int fd, Watched& watched);
  // Timers on the loop's thread: the task's expired() is called once due.
  void arm(Timer& timer, Clock::time_point at) { timers_.arm(timer, at); }
  void cancel(Timer& timer) { timers_.cancel(timer); }
  // Calls the task's resumed() once the tasks ready now have had their turn.
  void later(Task* task) { later_.push_back(task); }
  // Calls the task's resumed() on the loop's thread, soon (from any thread,
  // such as a worker's). Never once the loop has stopped.
  void handBack(Task* task);

  // Every connection on the loop counts itself out here when it ends.
  void connectionEnded() { connections_.fetch_sub(1, std::memory_order_relaxed); }
  std::size_t connections() const { return connections_.load(std::memory_order_relaxed); }

  // With memory to trim, the loop trims it after this long without events.
  static constexpr auto trimAfterIdle = std::chrono::milliseconds(1000);

 private:
  // The loop's own timers: the end of an accept delay, and the idle trim.
  struct Resume final : Task {
    explicit Resume(Loop& owner) : loop(owner) {}
    void expired() override { loop.watchListener(); }
    Loop& loop;
  };
  struct Trim final : Task {
    explicit Trim(Loop& owner) : loop(owner) {}
    void expired() override { loop.trimIfIdle(); }
    Loop& loop;
  };

  const Router& router_;
  const Start start_;
  WorkPool* const workers_;
  WorkPool* const freer_;  // where large blocks are freed, if anywhere else
  LoopMemory memory_;
  int pollFd_ = -1;

  // Sockets handed over by the accepting thread, and tasks handed back by
  // the workers, and the signal that some are waiting: an eventfd that stays
  // readable, registered edge-triggered, and re-armed to report once more.
  std::mutex handoffLock_;
  std::vector<int> handoff_;
  std::vector<int> taking_;
  std::vector<Task*> back_;
  std::vector<Task*> resuming_;
  // Sockets in the poll set that have not been readable yet, closed with the
  // loop if they never are.
  std::mutex newLock_;
  std::unordered_set<int> new_;
  int wakeFd_ = -1;
  std::atomic<bool> stopping_{false};

  TimerHeap timers_;
  // Tasks that wait for their turn after the others, and those having it.
  std::vector<Task*> later_;
  std::vector<Task*> turn_;
  // Every task the loop owns.
  std::vector<Task*> tasks_;

  // Connections handed to this loop or accepted by it that have not ended.
  std::atomic<std::size_t> connections_{0};
  const Listener* listener_ = nullptr;
  bool listening_ = false;  // the listening socket is in the poll set
  Resume resume_{*this};
  Timer resumeTimer_{&resume_};
  Trim trim_{*this};
  Timer trimTimer_{&trim_};
  Clock::time_point lastEvents_{};  // when the poll set last reported, while a trim is due
  // A new connection stays on the loop that accepted it unless that loop
  // holds more than this many connections above the least loaded one.
  static constexpr std::size_t balanceSlack = 1;

  void signal();
  void dispatch(const epoll_event* events, int count);
  void runLater();
  void takeHandedOver();
  void acceptReady();
  void place(int fd);
  void watchListener();
  void pauseAccepting(AcceptGate::Clock::time_point until);
  void takeNew(int fd);
  void trimIfIdle();
};

}  // namespace http
