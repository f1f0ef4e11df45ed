// SPDX-License-Identifier: Apache-2.0
#pragma once
// Holds a handler inside its work until the test lets it go, every wait bounded.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace testclient {

struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  bool entered = false;

  // Called by the handler: says it is in, then waits to be let go (10 s at most).
  void enterAndWait() {
    std::unique_lock lock(mutex);
    entered = true;
    changed.notify_all();
    changed.wait_for(lock, std::chrono::seconds(10), [this] { return open; });
  }
  bool waitEntered() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [this] { return entered; });
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
};

}  // namespace testclient
