// SPDX-License-Identifier: Apache-2.0
// One event loop: its rounds of events, timers and turns, accepting from the
// listening socket, the hand-off of sockets and finished work, and the trim
// of its memory when idle.

#include "http/loop/loop.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>

namespace http {

namespace {

constexpr int maxEvents = 256;
// Connections a loop takes at most per report of the listening socket.
constexpr int acceptBatch = 32;

// A new socket's poll set entry holds its descriptor, marked by the low bit,
// which no task's address has. The listening socket's entry is a small even
// value that no task's address has either; the hand-off signal's is zero.
constexpr std::uint64_t newSocketMark = 1;
constexpr std::uint64_t listenerEntry = 2;

int checked(int result, const char* what) {
  if (result < 0) throw std::system_error(errno, std::generic_category(), what);
  return result;
}

}  // namespace

Loop::Loop(const Router& router, MemoryBudget& budget, Start start, WorkPool* workers,
           WorkPool* freer)
    : router_(router),
      start_(start),
      workers_(workers),
      freer_(freer),
      memory_(budget),
      pollFd_(checked(::epoll_create1(EPOLL_CLOEXEC), "epoll_create1")) {
  pools().freeElsewhere(freer_ != nullptr);
  wakeFd_ = ::eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event event{};
  event.events = EPOLLIN | EPOLLET;
  event.data.ptr = nullptr;
  if (wakeFd_ < 0 || ::epoll_ctl(pollFd_, EPOLL_CTL_ADD, wakeFd_, &event) != 0) {
    const int error = errno;
    if (wakeFd_ >= 0) ::close(wakeFd_);
    ::close(pollFd_);
    throw std::system_error(error, std::generic_category(), "eventfd");
  }
}

Loop::~Loop() {
  timers_.clear();
  later_.clear();
  std::vector<Task*> tasks;
  tasks.swap(tasks_);
  for (Task* task : tasks) {
    task->slot_ = UINT32_MAX;
    delete task;
  }
  memory_.end();
  for (int fd : handoff_) ::close(fd);
  for (int fd : new_) ::close(fd);
  ::close(wakeFd_);
  ::close(pollFd_);
}

void Loop::adopt(Task* task) {
  task->slot_ = static_cast<std::uint32_t>(tasks_.size());
  tasks_.push_back(task);
}

void Loop::drop(Task* task) {
  const std::uint32_t slot = task->slot_;
  if (slot >= tasks_.size() || tasks_[slot] != task) return;
  Task* last = tasks_.back();
  tasks_[slot] = last;
  last->slot_ = slot;
  tasks_.pop_back();
  task->slot_ = UINT32_MAX;
}

void Loop::hand(int fd) {
  connections_.fetch_add(1, std::memory_order_relaxed);
  {
    std::lock_guard lock(newLock_);
    new_.insert(fd);
  }
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = static_cast<std::uint64_t>(fd) << 1 | newSocketMark;
  if (::epoll_ctl(pollFd_, EPOLL_CTL_ADD, fd, &event) == 0) return;
  {
    std::lock_guard lock(newLock_);
    new_.erase(fd);
  }
  bool first;
  {
    std::lock_guard lock(handoffLock_);
    first = handoff_.empty() && back_.empty();
    handoff_.push_back(fd);
  }
  // The loop takes every waiting socket when it sees the signal, so only the
  // first one since then needs to signal.
  if (first) signal();
}

void Loop::handBack(Task* task) {
  bool first;
  {
    std::lock_guard lock(handoffLock_);
    first = handoff_.empty() && back_.empty();
    back_.push_back(task);
  }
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
  ::epoll_ctl(pollFd_, EPOLL_CTL_MOD, wakeFd_, &event);
}

void Loop::run() {
  epoll_event events[maxEvents];
  while (!stopping_.load(std::memory_order_relaxed)) {
    // What the last handlers let go of is freed before the loop may sleep.
    // Large blocks are freed on a thread of their own, which long jobs never hold up.
    if (pools().hasLeftovers()) freer_->run(memory_.handOverLeftovers());
    if (!trimTimer_.armed() && memory_.worthTrimming()) {
      lastEvents_ = Clock::now();
      arm(trimTimer_, lastEvents_ + trimAfterIdle);
    }
    // Tasks waiting for their turn have it after one look at the poll set.
    const int timeoutMs = !later_.empty() ? 0 : timers_.waitMs(Clock::now());
    const int n = std::max(::epoll_wait(pollFd_, events, maxEvents, timeoutMs), 0);
    if (n > 0 && trimTimer_.armed()) lastEvents_ = Clock::now();
    dispatch(events, n);
    if (!timers_.empty()) timers_.expire(Clock::now());
    if (!later_.empty()) runLater();
  }
}

void Loop::dispatch(const epoll_event* events, int count) {
  for (int i = 0; i < count; ++i) {
    const std::uint64_t data = events[i].data.u64;
    if (data & newSocketMark) {
      takeNew(static_cast<int>(data >> 1));
    } else if (data == listenerEntry) {
      acceptReady();
    } else if (auto* task = static_cast<Task*>(events[i].data.ptr)) {
      task->ready(events[i].events);
    } else {
      takeHandedOver();
    }
  }
}

// The tasks queued before this turn go now; those they queue go next round.
void Loop::runLater() {
  turn_.swap(later_);
  for (Task* task : turn_) task->resumed();
  turn_.clear();
}

void Loop::listen(const Listener* listener) {
  listener_ = listener;
  watchListener();
}

// Every loop waits on the listening socket; a new connection wakes one of
// those that sleep, not all of them.
void Loop::watchListener() {
  if (listening_ || !listener_ || listener_->gate->closed()) return;
  epoll_event event{};
  event.events = EPOLLIN | EPOLLEXCLUSIVE;
  event.data.u64 = listenerEntry;
  if (::epoll_ctl(pollFd_, EPOLL_CTL_ADD, listener_->fd, &event) == 0) listening_ = true;
}

// The loop stops watching the listening socket, whose waiting connections
// would otherwise report it on every round, and watches again once the
// delay is over.
void Loop::pauseAccepting(AcceptGate::Clock::time_point until) {
  if (listening_) ::epoll_ctl(pollFd_, EPOLL_CTL_DEL, listener_->fd, nullptr);
  listening_ = false;
  if (listener_->gate->closed()) return;
  arm(resumeTimer_, std::max(until, Clock::now() + Clock::duration(1)));
}

// Up to acceptBatch connections per report, fewer when none is left: the poll set
// reports the socket again while more wait, and the loop sees to its other
// events in between. A loop that took one connection per report would leave
// a burst of thousands waiting behind its other events, and a loop that took
// them until none was left would keep its own connections waiting; the
// batch bounds both.
void Loop::acceptReady() {
  AcceptGate& gate = *listener_->gate;
  for (int taken = 0; taken < acceptBatch;) {
    if (gate.closed()) return pauseAccepting({});
    if (gate.paused(AcceptGate::Clock::now())) return pauseAccepting(gate.resumesAt());
    const int fd = ::accept4(listener_->fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      gate.succeeded();
      place(fd);
      ++taken;
      continue;
    }
    const int error = errno;
    // Another loop took it.
    if (error == EAGAIN || error == EWOULDBLOCK) return;
    // The peer gave up before the connection was taken: nothing failed here.
    if (error == ECONNABORTED) continue;
    // A server that stops shuts its listening socket down.
    if (gate.closed()) return pauseAccepting({});
    return pauseAccepting(gate.failed(error, listener_->failurePrefix, AcceptGate::Clock::now()));
  }
}

// A connection stays on the loop that accepted it, and is started at once:
// its first bytes are often there already. Only a loop that holds clearly
// more than another hands it over.
void Loop::place(int fd) {
  Loop* least = this;
  std::size_t fewest = connections();
  if (fewest > balanceSlack) {
    for (Loop* loop : listener_->loops) {
      if (const std::size_t count = loop->connections(); count < fewest) {
        fewest = count;
        least = loop;
      }
    }
  }
  if (least != this && connections() > fewest + balanceSlack) return least->hand(fd);
  connections_.fetch_add(1, std::memory_order_relaxed);
  start_(*this, fd, Watched::no);
}

// The trim's timer came: the loop trims once nothing has been reported for
// trimAfterIdle, and looks again then otherwise.
void Loop::trimIfIdle() {
  if (!memory_.worthTrimming()) return;
  const Clock::time_point due = lastEvents_ + trimAfterIdle;
  if (Clock::now() < due) return arm(trimTimer_, due);
  memory_.trim();
}

void Loop::takeHandedOver() {
  {
    std::lock_guard lock(handoffLock_);
    taking_.swap(handoff_);
    resuming_.swap(back_);
  }
  for (int fd : taking_) start_(*this, fd, Watched::no);
  taking_.clear();
  for (Task* task : resuming_) task->resumed();
  resuming_.clear();
}

void Loop::takeNew(int fd) {
  {
    std::lock_guard lock(newLock_);
    new_.erase(fd);
  }
  start_(*this, fd, Watched::asNew);
}

// The poll set is level-triggered: a task with bytes waiting is reported on
// every round until it reads them, so waiting again needs no re-arming
// call, and a read that left bytes behind is simply taken up again.
bool Loop::watchReadable(Task* task, int fd, Watched& watched) {
  if (watched == Watched::readable) return true;
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.ptr = task;
  const int op = watched == Watched::no ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
  if (::epoll_ctl(pollFd_, op, fd, &event) != 0) return false;
  watched = Watched::readable;
  return true;
}

bool Loop::watchOnce(Task* task, int fd, std::uint32_t events, Watched& watched) {
  epoll_event event{};
  event.events = events | EPOLLONESHOT;
  event.data.ptr = task;
  const int op = watched == Watched::no ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
  if (::epoll_ctl(pollFd_, op, fd, &event) != 0) return false;
  watched = Watched::once;
  return true;
}

void Loop::unwatch(int fd, Watched& watched) {
  if (watched == Watched::no) return;
  ::epoll_ctl(pollFd_, EPOLL_CTL_DEL, fd, nullptr);
  watched = Watched::no;
}

}  // namespace http
