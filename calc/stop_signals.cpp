// SPDX-License-Identifier: Apache-2.0
// Ending the service at once on SIGTERM and SIGINT when it runs as PID 1,
// where the kernel would otherwise leave those signals unanswered.
#include "calc/stop_signals.hpp"

#include <unistd.h>

#include <csignal>
#include <initializer_list>

namespace calc {

namespace {

// There is no orderly shutdown: nothing is kept, so nothing is lost.
void endAtOnce(int signal) {
  ::_exit(128 + signal);
}

}  // namespace

void endOnStopSignals() {
  if (::getpid() != 1) return;
  struct sigaction action {};
  action.sa_handler = endAtOnce;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGTERM, SIGINT}) ::sigaction(signal, &action, nullptr);
}

}  // namespace calc
