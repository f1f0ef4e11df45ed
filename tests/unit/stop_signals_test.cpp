// SPDX-License-Identifier: Apache-2.0
// Stop signals keep their defaults outside a PID namespace and end the
// process at once as PID 1.
#include "calc/stop_signals.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <thread>

namespace calc {
namespace {

TEST(StopSignalsTest, OutsideAPidNamespaceTheDefaultsStay) {
  ASSERT_NE(::getpid(), 1);
  endOnStopSignals();
  for (int signal : {SIGTERM, SIGINT}) {
    struct sigaction action {};
    ASSERT_EQ(::sigaction(signal, nullptr, &action), 0);
    EXPECT_EQ(action.sa_handler, SIG_DFL) << signal;
  }
}

// Starts a child as the first process of a new PID namespace (a new user
// namespace too where the test may not make one alone); -1 when neither can
// be made here.
pid_t startAsPidOne() {
  for (long flags : {CLONE_NEWPID, CLONE_NEWPID | CLONE_NEWUSER}) {
    long pid = ::syscall(SYS_clone, flags | SIGCHLD, nullptr, nullptr, nullptr, nullptr);
    if (pid >= 0) return static_cast<pid_t>(pid);
  }
  return -1;
}

// Without handlers, the first process of a PID namespace ignores SIGTERM and
// SIGINT whoever sends them: the service could then only be killed.
TEST(StopSignalsTest, AsPidOneAStopSignalEndsTheProcessAtOnce) {
  struct Case {
    int signal;
    int status;
  };
  for (const Case c : {Case{SIGTERM, 143}, Case{SIGINT, 130}}) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = startAsPidOne();
    const int cloneError = errno;
    if (pid == 0) {
      if (::getpid() != 1) ::_exit(99);
      endOnStopSignals();
      (void)!::write(ready[1], "r", 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    if (pid < 0) {
      ::close(ready[0]);
      GTEST_SKIP() << "no PID namespace can be made here (errno " << cloneError << ")";
    }
    pollfd wait{ready[0], POLLIN, 0};
    char byte = 0;
    const bool started = ::poll(&wait, 1, 5000) == 1 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    if (started) ::kill(pid, c.signal);
    int status = 0;
    pid_t ended = 0;
    for (int i = 0; i < 500 && ended == 0; ++i) {
      ended = ::waitpid(pid, &status, WNOHANG);
      if (ended == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (ended == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
    ASSERT_TRUE(started) << "the child did not start as PID 1";
    ASSERT_EQ(ended, pid) << "signal " << c.signal << " did not end PID 1";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.status);
  }
}

}  // namespace
}  // namespace calc
