// SPDX-License-Identifier: Apache-2.0
// The loop's hand-over queue, which takes the sockets that its poll set cannot
// watch: descriptors of /dev/null stand in for them (epoll refuses them).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "http/loop/loop.hpp"
#include "http/request/router.hpp"

namespace {

using namespace std::chrono_literals;

std::atomic<int> started{0};
std::atomic<int> startedUnwatched{0};

void recordStart(http::Loop&, int fd, http::Watched watched) {
  if (watched == http::Watched::no) ++startedUnwatched;
  ++started;
  ::close(fd);
}

bool waitForStarts(int count) {
  const auto giveUp = std::chrono::steady_clock::now() + 5s;
  while (started.load() < count) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    std::this_thread::sleep_for(100us);
  }
  return true;
}

// Sockets handed over in bursts, while the loop works, polls or sleeps, are
// each started: none waits for a signal that never comes.
TEST(LoopTest, SocketsItCannotWatchAreTakenFromTheQueueWhateverTheLoopIsDoing) {
  started = 0;
  startedUnwatched = 0;
  http::Router router;
  http::MemoryBudget budget(1 << 20);
  http::Loop loop(router, budget, &recordStart);
  std::thread thread([&loop] { loop.run(); });

  constexpr int rounds = 300;
  int handed = 0;
  for (int round = 0; round < rounds; ++round) {
    // Bursts of one to four, then a pause long enough, now and then, for the
    // loop to fall asleep.
    for (int i = 0; i <= round % 4; ++i) {
      int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      loop.hand(fd);
      ++handed;
    }
    if (round % 8 == 7) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(waitForStarts(handed)) << started.load() << " of " << handed << " started";
  }
  loop.stop();
  thread.join();
  EXPECT_EQ(started.load(), handed);
  EXPECT_EQ(startedUnwatched.load(), handed);
}

}  // namespace
