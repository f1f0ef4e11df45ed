// SPDX-License-Identifier: Apache-2.0
// The shared retry delay and the end of serving, for every accepting thread.

#include "http/loop/accept_gate.hpp"

#include <algorithm>
#include <cerrno>

#include "http/loop/logger.hpp"

namespace http {

namespace {

// Failures of accept that pass: the system is short of something for a while,
// or the connection being accepted failed before it was handed over.
bool passes(int error) {
  switch (error) {
    case EINTR:
    case EMFILE:
    case ENFILE:
    case ETIMEDOUT:
    case ENOBUFS:
    case ENOMEM:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENONET:
    case ENOPROTOOPT:
    case EOPNOTSUPP:
      return true;
    default:
      return false;
  }
}

std::string delayText(std::chrono::milliseconds delay) {
  if (delay >= AcceptGate::maxDelay) return std::to_string(delay.count() / 1000) + "s";
  return std::to_string(delay.count()) + "ms";
}

}  // namespace

AcceptGate::AcceptGate(Log log) : log_(std::move(log)) {
  if (!log_) log_ = [](std::string_view line) { logLine(line); };
}

void AcceptGate::reset() {
  std::lock_guard hold(lock_);
  delay_ = std::chrono::milliseconds(0);
  delayed_.store(false, std::memory_order_relaxed);
}

AcceptGate::Clock::time_point AcceptGate::failedForAWhile(std::string_view text,
                                                          Clock::time_point now) {
  std::lock_guard hold(lock_);
  // A thread whose accept was under way when another's failure began the
  // delay sees the same shortage: it waits out that delay, adding nothing.
  if (paused(now)) return resumesAt();
  delay_ = delay_.count() == 0 ? std::chrono::milliseconds(firstDelay)
                               : std::min<std::chrono::milliseconds>(delay_ * 2, maxDelay);
  delayed_.store(true, std::memory_order_relaxed);
  const Clock::time_point resume = now + delay_;
  resumeAt_.store(resume.time_since_epoch().count(), std::memory_order_release);
  // Under the lock, so that the lines come in the order of their delays.
  log_("http: Accept error: " + std::string(text) + "; retrying in " + delayText(delay_));
  return resume;
}

AcceptGate::Clock::time_point AcceptGate::failed(int error, std::string_view prefix,
                                                 Clock::time_point now) {
  std::string text = std::string(prefix) + systemText(error);
  if (passes(error)) return failedForAWhile(text, now);
  failedForGood(std::move(text));
  return {};
}

bool AcceptGate::failedForGood(std::string text) {
  std::lock_guard hold(lock_);
  if (closed_.load(std::memory_order_relaxed)) return false;
  failure_ = std::move(text);
  closed_.store(true, std::memory_order_release);
  closing_.notify_all();
  return true;
}

void AcceptGate::close() {
  std::lock_guard hold(lock_);
  closed_.store(true, std::memory_order_release);
  closing_.notify_all();
}

std::string AcceptGate::waitUntilClosed() {
  std::unique_lock hold(lock_);
  closing_.wait(hold, [this] { return closed_.load(std::memory_order_relaxed); });
  return failure_;
}

}  // namespace http
