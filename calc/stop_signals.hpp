// SPDX-License-Identifier: Apache-2.0
#pragma once
// What ends the service when it is asked to stop.

namespace calc {

// As the first process of a PID namespace (in a container) the service is
// given no default action for signals: SIGTERM and SIGINT would be ignored
// and only SIGKILL would end it. There, and only there, it is given handlers
// that end it at once with status 128 + the signal's number, the status that
// container runtimes report for a process a signal ended. Anywhere else the
// defaults stay, and the signal ends the process as before (systemd counts
// an end by SIGTERM as a clean stop).
void endOnStopSignals();

}  // namespace calc
