// SPDX-License-Identifier: Apache-2.0
// The process logger: each line framed with the local date and time and
// written whole to standard error under one lock; the fatal line ends the process.
#include "http/loop/logger.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

namespace http {

namespace {

std::mutex& logMutex() {
  static std::mutex mutex;
  return mutex;
}

std::string frame(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  int n = std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                        local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string line(stamp, static_cast<std::size_t>(n));
  line.append(text);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  return line;
}

void writeAll(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(STDERR_FILENO, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void logLine(std::string_view text) {
  std::string line = frame(text);
  std::lock_guard lock(logMutex());
  writeAll(line);
}

void logFatal(std::string_view text) {
  logLine(text);
  std::_Exit(1);
}

std::string systemText(int error) {
  std::string text = std::strerror(error);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace http
