// SPDX-License-Identifier: Apache-2.0
#pragma once
// Something a loop runs: it waits in the loop for its descriptor, a timer,
// its turn after the others, or work done elsewhere, and is called back on
// the loop's thread when that comes.

#include <cstdint>

namespace http {

class Loop;

class Task {
 public:
  virtual ~Task() = default;
  // The descriptor it waits on in the poll set is ready for `events` (or ended).
  virtual void ready(std::uint32_t events) { (void)events; }
  // Its timer's time has come.
  virtual void expired() {}
  // Its turn has come after the others, or the work it handed away is back.
  virtual void resumed() {}

 private:
  friend class Loop;
  std::uint32_t slot_ = UINT32_MAX;  // in the loop's list of the tasks it owns
};

}  // namespace http
