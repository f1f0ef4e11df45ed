// SPDX-License-Identifier: Apache-2.0
// The accept gate: one retry delay and one end of serving for every
// accepting thread.

#include "http/loop/accept_gate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using http::AcceptGate;
using namespace std::chrono_literals;

// Checks the accept gate without sockets, using time points worked out by hand and threads that
// report failures at once. Lines collects what the gate logs, under a lock because several threads
// may log, and the delay tests compare the text exactly. Its log function keeps a pointer to it,
// so each test declares it before the gate. The later tests cover the end of serving, by failure
// and by close.
struct Lines {
  std::mutex lock;
  std::vector<std::string> lines;
  AcceptGate::Log log() {
    return [this](std::string_view line) {
      std::lock_guard hold(lock);
      lines.emplace_back(line);
    };
  }
};

const std::string failure = "accept tcp [::]:9001: accept: Too many open files";

std::string line(std::string_view delay) {
  return "http: Accept error: " + failure + "; retrying in " + std::string(delay);
}

TEST(AcceptGateTest, TheDelayDoublesToOneSecondAndStartsOverAfterASuccess) {
  Lines log;
  AcceptGate gate(log.log());
  auto now = AcceptGate::Clock::now();
  std::vector<std::string> expected;
  // 640ms doubled would be 1280ms, so the delay is held at one second, and the second "1s" shows
  // that it stays there.
  for (const char* delay :
       {"5ms", "10ms", "20ms", "40ms", "80ms", "160ms", "320ms", "640ms", "1s", "1s"}) {
    EXPECT_FALSE(gate.paused(now));
    const auto resume = gate.failedForAWhile(failure, now);
    EXPECT_TRUE(gate.paused(now));
    EXPECT_TRUE(gate.paused(resume - 1ns));
    EXPECT_FALSE(gate.paused(resume));
    // Time moves by assignment, so the test runs through the delays without sleeping.
    now = resume;
    expected.push_back(line(delay));
  }
  gate.succeeded();
  gate.failedForAWhile(failure, now);
  expected.push_back(line("5ms"));
  EXPECT_EQ(log.lines, expected);
}

TEST(AcceptGateTest, FailuresDuringADelayAddNoDelayAndNoLine) {
  Lines log;
  AcceptGate gate(log.log());
  const auto start = AcceptGate::Clock::now();
  const auto resume = gate.failedForAWhile(failure, start);
  // Threads whose accepts were under way when the delay began fail too.
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      // 1ms lies within the first 5ms delay, so all 800 calls must return the same end.
      for (int k = 0; k < 100; ++k) EXPECT_EQ(gate.failedForAWhile(failure, start + 1ms), resume);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(log.lines, std::vector<std::string>{line("5ms")});
  // The next delay is 10ms: the 800 failures didn't count as doublings.
  gate.failedForAWhile(failure, resume);
  EXPECT_EQ(log.lines.back(), line("10ms"));
}

TEST(AcceptGateTest, OnlyTheFirstLastingFailureEndsServing) {
  AcceptGate gate;
  std::string ended;
  // May start before or after the first failure; both orders must return its text.
  std::thread waiter([&] { ended = gate.waitUntilClosed(); });
  std::vector<std::thread> threads;
  std::atomic<int> firsts{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      if (gate.failedForGood("failure " + std::to_string(i))) ++firsts;
    });
  }
  for (auto& thread : threads) thread.join();
  waiter.join();
  EXPECT_EQ(firsts.load(), 1);
  EXPECT_TRUE(gate.closed());
  // Any of the eight threads may win, so only the prefix is fixed.
  EXPECT_EQ(ended.rfind("failure ", 0), 0u);
  EXPECT_FALSE(gate.failedForGood("later"));
  EXPECT_EQ(gate.waitUntilClosed(), ended);
}

TEST(AcceptGateTest, ClosingEndsServingWithoutAFailure) {
  AcceptGate gate;
  std::thread closer([&] { gate.close(); });
  EXPECT_EQ(gate.waitUntilClosed(), "");
  closer.join();
  EXPECT_FALSE(gate.failedForGood("after the stop"));
}

}  // namespace
