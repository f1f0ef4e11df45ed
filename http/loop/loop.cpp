// SPDX-License-Identifier: Apache-2.0
// One event loop: its poll set, accepting from the listening socket, the
// hand-off of sockets and finished work, and its share of the allowances.

#include "http/loop/loop.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>

namespace http {

namespace {

constexpr int maxEvents = 256;
// Connections a loop takes per report of the listening socket when its wait
// returned a full set of events: it is busy, and comes back to the socket
// only after serving them all.
constexpr int busyAcceptBatch = 32;

// A new socket's poll set entry holds its descriptor, marked by the low bit,
// which no waiter's address has. The listening socket and the accept delay's
// timer have entries of their own, small even values that no waiter's
// address has either; the hand-off signal's is zero.
constexpr std::uint64_t newSocketMark = 1;
constexpr std::uint64_t listenerEntry = 2;
constexpr std::uint64_t resumeEntry = 4;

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
      wakeFd_(checked(::eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK), "eventfd")),
      poll_(io_, checked(::epoll_create1(EPOLL_CLOEXEC), "epoll_create1")) {
  pools().freeElsewhere(freer_ != nullptr);
  epoll_event event{};
  event.events = EPOLLIN | EPOLLET;
  event.data.ptr = nullptr;
  if (::epoll_ctl(pollFd(), EPOLL_CTL_ADD, wakeFd_, &event) != 0) {
    int error = errno;
    ::close(wakeFd_);
    throw std::system_error(error, std::generic_category(), "epoll_ctl");
  }
}

Loop::~Loop() {
  while (parked_) {
    Waiter* waiter = parked_;
    unlink(waiter);
    delete waiter;
  }
  // Connections that end with the reactor below reserve nothing any more.
  memory_.end();
  for (int fd : handoff_) ::close(fd);
  for (int fd : new_) ::close(fd);
  ::close(wakeFd_);
  if (resumeFd_ >= 0) ::close(resumeFd_);
}

int Loop::pollFd() {
  return poll_.native_handle();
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
  if (::epoll_ctl(pollFd(), EPOLL_CTL_ADD, fd, &event) == 0) return;
  {
    std::lock_guard lock(newLock_);
    new_.erase(fd);
  }
  bool first;
  {
    std::lock_guard lock(handoffLock_);
    first = handoff_.empty() && done_.empty();
    handoff_.push_back(fd);
  }
  // The loop takes every waiting socket when it sees the signal, so only the
  // first one since then needs to signal.
  if (first) signal();
}

void Loop::runOnLoop(std::function<void()> done) {
  bool first;
  {
    std::lock_guard lock(handoffLock_);
    first = handoff_.empty() && done_.empty();
    done_.push_back(std::move(done));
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
  ::epoll_ctl(pollFd(), EPOLL_CTL_MOD, wakeFd_, &event);
}

void Loop::run() {
  epoll_event events[maxEvents];
  while (!stopping_.load(std::memory_order_relaxed)) {
    if (slowTasks_ == 0 && armed_ && worthTrimming()) {
      // The last connection left the reactor with memory to give back: the
      // reactor's wait on the poll set goes, so that an idle while is seen
      // without waiting for the next event.
      poll_.cancel();
      if (io_.stopped()) io_.restart();
      io_.poll();
    }
    // What the last handlers let go of is freed before the loop may sleep.
    if (pools().hasLeftovers()) freeLeftovers();
    if (slowTasks_ == 0 && !armed_) {
      // With memory to trim, an idle while ends the wait.
      const bool trim = worthTrimming();
      int n = wait(events, maxEvents, trim ? trimAfterIdleMs : -1);
      if (n == 0 && trim) {
        trimmedAfter_ = budget().freedBatches();
        pools().trim();
        memory_.reserve();
      }
      dispatch(events, n);
      continue;
    }
    // Connections wait in the reactor too: it watches the poll set until
    // the set next reports, and the loop blocks in it meanwhile. The reactor
    // looks at its descriptors once per round of ready handlers, which many
    // large requests make long; the poll set is looked at after every
    // handler as well, so that new and idle connections are not kept behind
    // them.
    if (!armed_) armPoll();
    if (io_.stopped()) io_.restart();
    if (io_.run_one() > 0) pollReady();
  }
}

int Loop::wait(epoll_event* events, int count, int timeoutMs) {
  int n = 0;
  spin_.wait(
      [&] {
        n = ::epoll_wait(pollFd(), events, count, 0);
        return n != 0;
      },
      [&] { n = ::epoll_wait(pollFd(), events, count, timeoutMs); });
  return std::max(n, 0);
}

void Loop::dispatch(const epoll_event* events, int count) {
  for (int i = 0; i < count; ++i) {
    const std::uint64_t data = events[i].data.u64;
    if (data & newSocketMark) {
      takeNew(static_cast<int>(data >> 1));
    } else if (data == listenerEntry) {
      acceptReady(count == maxEvents ? busyAcceptBatch : 1);
    } else if (data == resumeEntry) {
      std::uint64_t expirations = 0;
      if (::read(resumeFd_, &expirations, sizeof expirations) > 0) watchListener();
    } else if (auto* waiter = static_cast<Waiter*>(events[i].data.ptr)) {
      unlink(waiter);
      waiter->ready();
    } else {
      takeHandedOver();
    }
  }
}

void Loop::listen(const Listener* listener) {
  listener_ = listener;
  resumeFd_ = checked(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC), "timerfd");
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = resumeEntry;
  checked(::epoll_ctl(pollFd(), EPOLL_CTL_ADD, resumeFd_, &event), "epoll_ctl");
  watchListener();
}

// Every loop waits on the listening socket; a new connection wakes one of
// those that sleep, not all of them.
void Loop::watchListener() {
  if (listening_ || !listener_ || listener_->gate->closed()) return;
  epoll_event event{};
  event.events = EPOLLIN | EPOLLEXCLUSIVE;
  event.data.u64 = listenerEntry;
  if (::epoll_ctl(pollFd(), EPOLL_CTL_ADD, listener_->fd, &event) == 0) listening_ = true;
}

// The loop stops watching the listening socket, whose waiting connections
// would otherwise report it on every round, and watches again once the
// delay is over.
void Loop::pauseAccepting(AcceptGate::Clock::time_point until) {
  if (listening_) ::epoll_ctl(pollFd(), EPOLL_CTL_DEL, listener_->fd, nullptr);
  listening_ = false;
  if (listener_->gate->closed()) return;
  const auto left = std::max(until - AcceptGate::Clock::now(), AcceptGate::Clock::duration(1));
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
  itimerspec when{};
  when.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  when.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  ::timerfd_settime(resumeFd_, 0, &when, nullptr);
}

// One connection per report, or up to `most` for a busy loop: the poll set
// reports the socket again while more wait, and the loop sees to its other
// events in between. Loops that took connections in turn until none was left
// would mostly contend for the listening socket's lock in the kernel, and
// find nothing. But a loop whose every wait is full comes back to the socket
// only after hundreds of requests: when every loop is that busy, taking one
// connection per round each, they would leave a burst of connections waiting
// for seconds to be taken.
void Loop::acceptReady(int most) {
  AcceptGate& gate = *listener_->gate;
  for (int taken = 0; taken < most;) {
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

// Large blocks go back to the system on a thread of their own, which long
// jobs never hold up, so that the loop does not
// wait for the process's mapping lock. They are counted until then: the
// connections that held them count them no more.
bool Loop::worthTrimming() const {
  // Blocks freed on another thread go back to the heap, which only a trim
  // gives back to the system; any loop's trim covers the whole heap.
  return memory_.pools().worthTrimming() || memory_.budget().freeing() > 0 ||
         memory_.budget().freedBatches() != trimmedAfter_;
}

void Loop::freeLeftovers() {
  // Held apart before the loop reserves them no more.
  const std::size_t bytes = pools().leftoverBytes();
  budget().holdAllowances(bytes);
  budget().freeingElsewhere(bytes);
  auto leftovers = std::make_shared<Leftovers>(pools().takeLeftovers());
  memory_.reserve();
  freer_->run([leftovers, bytes, &budget = budget()] {
    *leftovers = Leftovers{};
    budget.releaseAllowances(bytes);
    budget.freedElsewhere(bytes);
  });
}

void Loop::takeHandedOver() {
  {
    std::lock_guard lock(handoffLock_);
    taking_.swap(handoff_);
    doing_.swap(done_);
  }
  for (int fd : taking_) start_(*this, fd, Watched::no);
  taking_.clear();
  for (auto& done : doing_) done();
  doing_.clear();
}

void Loop::takeNew(int fd) {
  {
    std::lock_guard lock(newLock_);
    new_.erase(fd);
  }
  start_(*this, fd, Watched::asNew);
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
  epoll_event events[maxEvents];
  dispatch(events, ::epoll_wait(pollFd(), events, maxEvents, 0));
}

// The poll set is level-triggered: a waiter with bytes waiting is reported on
// every round until it reads them, so parking needs no re-arming call, and a
// read that left bytes behind is simply taken up again.
bool Loop::park(Waiter* waiter, int fd, Watched& watched) {
  if (watched != Watched::yes) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = waiter;
    const int op = watched == Watched::no ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
    if (::epoll_ctl(pollFd(), op, fd, &event) != 0) return false;
    watched = Watched::yes;
  }
  link(waiter);
  return true;
}

bool Loop::watchOnce(Waiter* waiter, int fd, std::uint32_t events, Watched& watched) {
  epoll_event event{};
  event.events = events | EPOLLONESHOT;
  event.data.ptr = waiter;
  const int op = watched == Watched::no ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
  if (::epoll_ctl(pollFd(), op, fd, &event) != 0) return false;
  watched = Watched::once;
  return true;
}

void Loop::unwatch(int fd, Watched& watched) {
  if (watched == Watched::no) return;
  ::epoll_ctl(pollFd(), EPOLL_CTL_DEL, fd, nullptr);
  watched = Watched::no;
}

void Loop::link(Waiter* waiter) {
  waiter->prev_ = nullptr;
  waiter->next_ = parked_;
  if (parked_) parked_->prev_ = waiter;
  parked_ = waiter;
}

void Loop::unlink(Waiter* waiter) {
  if (!waiter->prev_ && parked_ != waiter) return;  // a waiter for one wait is not parked
  if (waiter->prev_) {
    waiter->prev_->next_ = waiter->next_;
  } else {
    parked_ = waiter->next_;
  }
  if (waiter->next_) waiter->next_->prev_ = waiter->prev_;
  waiter->prev_ = waiter->next_ = nullptr;
}

}  // namespace http
