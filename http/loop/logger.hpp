// SPDX-License-Identifier: Apache-2.0
#pragma once
// The process logger: date- and time-stamped lines on standard error.

#include <string>
#include <string_view>

namespace http {

// Writes "YYYY/MM/DD HH:MM:SS " (local time), `text` and a line feed (not
// doubled when `text` ends with one) to standard error in one write. Lines
// from different threads never interleave.
void logLine(std::string_view text);

// The operating system's text for `error` (an errno value), without
// trailing line ends, as log lines and failure texts show it.
std::string systemText(int error);

// Logs `text` as above and ends the process with exit status 1.
[[noreturn]] void logFatal(std::string_view text);

}  // namespace http
