// What a connection holds, its charge to the memory budget, waiting for
// budget, and giving way when holders must make room.
#include <poll.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <thread>

#include "http/connection_impl.hpp"
#include "http/response.hpp"

namespace http::conn {

namespace {

// `into` holding the bytes of `from` at its front.
ByteBuffer holding(ByteBuffer into, const ByteBuffer& from) {
  std::memcpy(into.data.get(), from.data.get() + from.begin, from.size());
  into.begin = 0;
  into.end = from.size();
  return into;
}

// The memory of a workspace's answers, with `out` at `outCapacity`: what
// answerAllowance covers.
std::size_t answersHeld(const Workspace& w, std::size_t outCapacity) {
  return outCapacity + w.body.capacity() + w.headCopy.capacity() + w.discard.capacity();
}

}  // namespace

// Memory.

void Connection::acquire() {
  Pools& pools = loop_.pools();
  if (!ws_) ws_ = pools.takeWorkspace();
  if (!in_.data) {
    in_ = pools.takeBuffer();
  } else if (in_.capacity < readBufferBytes) {
    // A partial request kept while waiting: move it into a full buffer.
    in_ = holding(pools.takeBuffer(), in_);
  }
  syncAllowance();
}

// A workspace in use counts as its size and its allowances; a spare request
// body it brought along counts until it is charged.
void Connection::syncAllowance() {
  std::size_t now = std::min(in_.capacity, readBufferBytes);
  if (ws_) {
    now += sizeof(Workspace) + answerAllowance + fieldAllowance;
    const std::size_t body = ws_->requestBody.capacity;
    now += ws_->bodyCharged ? std::min(body, bodyAllowance) : body;
    now += ws_->spareAnswer.capacity();
  }
  if (now == allowance_) return;
  loop_.allowanceChanged(allowance_, now);
  allowance_ = now;
}

void Connection::idle() {
  Pools& pools = loop_.pools();
  if (ws_) {
    // A large answer's memory is kept apart for the next large answer.
    pools.giveAnswer(ws_->body);
    pools.giveAnswer(ws_->spareAnswer);
    pools.giveWorkspace(std::move(ws_));
  }
  if (in_.empty()) {
    pools.giveBuffer(std::move(in_));  // none at all, if it held none
    in_ = ByteBuffer{};
  } else if (in_.size() <= partialCopyBytes && in_.capacity >= readBufferBytes) {
    ByteBuffer small;
    small.capacity = in_.size();
    small.data = std::make_unique_for_overwrite<char[]>(small.capacity);
    small = holding(std::move(small), in_);
    pools.giveBuffer(std::move(in_));
    in_ = std::move(small);
  } else if (in_.capacity > readBufferBytes && in_.size() <= readBufferBytes) {
    // A grown buffer whose rest fits in a plain one: the memory goes back.
    in_ = holding(pools.takeBuffer(), in_);
  }
  syncAllowance();
}

void Connection::release() {
  idle();
  if (in_.data) loop_.pools().giveBuffer(std::move(in_));
  in_ = ByteBuffer{};
  syncAllowance();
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
    bytes += (w.bodyCharged ? over(w.requestBody.capacity, bodyAllowance) : 0) +
             w.request.form.heldBytes();
    bytes += over(answersHeld(w, w.out.capacity()), answerAllowance);
    bytes += over(parsedHeadBytes(w.head), fieldAllowance);
  }
  return bytes;
}

void Connection::settle() {
  // Charged before the allowance is told: memory that moves from the one to
  // the other (a spare answer taken) is counted all the while.
  const std::size_t want = chargeable();
  MemoryBudget& budget = loop_.budget();
  if (want > charged_) {
    budget.force(want - charged_);
  } else if (want < charged_) {
    budget.give(charged_ - want);
    loop_.pools().noteReleased();
  }
  chargeTo(want);
  syncAllowance();
}

bool Connection::roomForAnswers() {
  std::string& out = ws_->out;
  // A large body waiting to be sent goes out before anything follows it.
  if (out.size() >= maxPendingAnswers || ws_->bodyFollows) return false;
  if (out.capacity() - out.size() >= answerRoom) return true;
  const std::size_t grown = std::max(out.capacity() * 2, answerRoom);
  const std::size_t extra = over(answersHeld(*ws_, grown), answerAllowance) -
                            over(answersHeld(*ws_, out.capacity()), answerAllowance);
  if (extra > 0) {
    MemoryBudget& budget = loop_.budget();
    // With answers waiting, they go out first; with none, the next one needs the room.
    if (out.empty()) {
      budget.force(extra);
    } else if (!budget.tryTake(extra, charged_ == 0)) {
      return false;
    }
    addCharge(extra);
  }
  out.reserve(grown);
  return true;
}

bool Connection::peerClosed() const {
  pollfd p{fd_, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

asio::awaitable<bool> Connection::waitForBudget(std::size_t extra) {
  MemoryBudget& budget = loop_.budget();
  if (budget.tryTake(extra)) {
    addCharge(extra);
    co_return true;
  }
  // More than the whole budget can never be had.
  if (charged_ + extra > budget.limit()) {
    evicted_ = true;
    co_return false;
  }
  // A request that holds nothing yet waits in line too, ahead of those that
  // hold more: an honest request that has just begun is not kept behind
  // large ones, however many of them keep coming.
  const Clock::time_point since = Clock::now();
  MemoryBudget::HolderWaiting holder(budget, since, charged_, chargedSince_);
  asio::steady_timer timer(socket_.get_executor());
  for (unsigned retry = 1;; ++retry) {
    timer.expires_after(budgetRetry);
    co_await timer.async_wait(useTuple);
    if (holder.tryTake(extra)) {
      addCharge(extra);
      // The wait was the server's, not a pause of the peer's.
      lastProgress_ = Clock::now();
      co_return true;
    }
    // A peer that has closed its side will send nothing more: what it holds
    // goes back at once rather than when its turn comes.
    if (retry % peerCheckEvery == 0 && peerClosed()) {
      evicted_ = true;
      co_return false;
    }
    const Clock::time_point now = Clock::now();
    budget.reportWaiting(since, now);
    if (charged_ == 0 || !budget.isShort(now)) continue;
    // A holder held back by the server waits its turn while memory keeps
    // being granted; when none has been for heldBackLimit (holders that all
    // wait for each other), the longest waiting behind the first in line gives way.
    int unread = 0;
    const bool heldBack = ::ioctl(fd_, FIONREAD, &unread) == 0 && unread > 0;
    if (heldBack) {
      if (budget.grantedSince(now - heldBackLimit) || !holder.givesWayFirst()) continue;
      evicted_ = true;
      co_return false;
    }
    if (silentTooLong(now, silenceLimit)) {
      evicted_ = true;
      co_return false;
    }
  }
}

bool Connection::takeOffLoop(std::size_t extra) {
  MemoryBudget& budget = loop_.budget();
  if (budget.tryTake(extra)) {
    addCharge(extra);
    return true;
  }
  if (charged_ + extra > budget.limit()) return false;
  // The peer waits for this answer: only the give-way rule can end it.
  const Clock::time_point since = Clock::now();
  MemoryBudget::HolderWaiting holder(budget, since, charged_, chargedSince_);
  for (unsigned retry = 1;; ++retry) {
    std::this_thread::sleep_for(budgetRetry);
    if (holder.tryTake(extra)) {
      addCharge(extra);
      return true;
    }
    if (retry % peerCheckEvery == 0 && peerClosed()) return false;
    const Clock::time_point now = Clock::now();
    budget.reportWaiting(since, now);
    if (budget.isShort(now) && !budget.grantedSince(now - heldBackLimit) &&
        holder.givesWayFirst()) {
      return false;
    }
  }
}

bool Connection::roomInAnswer(std::string& s, std::size_t n, bool exact) {
  if (s.capacity() - s.size() >= n) return true;
  const std::size_t grown = exact ? s.size() + n : std::max(s.size() + n, s.capacity() * 2);
  const std::size_t held = answersHeld(*ws_, ws_->out.capacity());
  const std::size_t extra =
      over(held - s.capacity() + grown, answerAllowance) - over(held, answerAllowance);
  if (extra > 0 && !takeOffLoop(extra)) return false;
  s.reserve(grown);
  return true;
}

asio::awaitable<bool> Connection::roomFor(ByteBuffer& buffer, std::size_t n, std::size_t most,
                                          std::size_t allowance) {
  if (buffer.capacity - buffer.end >= n) co_return true;
  std::size_t used = buffer.size();
  if (buffer.capacity - used < n) {
    std::size_t grown =
        std::max(used + n, std::min(std::max(buffer.capacity * 2, bodyFirstBytes), most));
    const std::size_t extra = over(grown, allowance) - over(buffer.capacity, allowance);
    if (extra > 0 && !co_await waitForBudget(extra)) co_return false;
    n = grown - used;
  }
  buffer.reserveTail(n);
  settle();
  co_return true;
}

void Connection::armWatch(Waiting waiting) {
  if (charged_ == 0) return;
  watching_ = true;
  watchingRead_ = waiting == Waiting::read;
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
  // A read with bytes waiting in the socket is about to complete: the delay
  // is the server's, not the peer's.
  int unread = 0;
  const bool bytesWaiting = watchingRead_ && ::ioctl(fd_, FIONREAD, &unread) == 0 && unread > 0;
  // A connection that holds no more than its pipelined answers (the pipeline
  // stops at maxPendingAnswers) stays: ending it would cut an answer short.
  // One that holds more, such as a single large answer whose reader stalls,
  // is cut: it cannot be ended between answers.
  const bool fewAnswers = !watchingRead_ && charged_ <= maxPendingAnswers;
  if (!bytesWaiting && !fewAnswers && silentTooLong(Clock::now(), silenceLimit)) {
    evicted_ = true;
    asio::error_code ec;
    socket_.cancel(ec);
    return;
  }
  scheduleWatch();
}

asio::awaitable<Connection::Step> Connection::answerEvicted() {
  // The memory goes back first; the answer is tried once, without waiting.
  Pools& pools = loop_.pools();
  pools.letGo(in_);
  Workspace& w = *ws_;
  pools.letGo(w.requestBody);
  pools.letGo(w.headCopy);
  pools.letGo(w.discard);
  w.request.form.clear();
  w.request.form.trim(0);
  // A large answer on its way is sent from its body, which nothing can
  // follow: the 503 would go inside it, so the connection ends after the
  // bytes already due, as many as go out now, and no answer is cut by another.
  if (!w.bodyFollows) {
    pools.letGo(w.body);
    appendPlainAnswer(w.out, Status::serviceUnavailable);
  }
  writeNow();
  w.dropAnswers();
  pools.letGo(w.body);
  pools.letGo(w.out);
  settle();
  co_await closeWithPause();
  co_return Step::close;
}

}  // namespace http::conn
