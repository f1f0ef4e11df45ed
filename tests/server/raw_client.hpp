// SPDX-License-Identifier: Apache-2.0
#pragma once
// A raw-socket HTTP/1.x client for tests: sends exact bytes over loopback and
// reads whole responses back, every wait bounded by a deadline.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace testclient {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long any single wait of the client may take before it gives up.
inline constexpr auto defaultWait = 10s;

inline char lowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

inline bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

// One response as it came off the wire.
struct Response {
  std::string raw;   // every byte of this response, head and framed body
  std::string head;  // status line and header lines, blank line included
  std::string statusLine;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // de-chunked
  bool chunked = false;
  bool endedByClose = false;  // the body had no length and ran to EOF

  // The first value of header `name` (any case).
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (sameName(n, name)) return v;
    }
    return std::nullopt;
  }
  int headerCount(std::string_view name) const {
    int count = 0;
    for (const auto& h : headers) count += sameName(h.first, name) ? 1 : 0;
    return count;
  }
};

// One connection to 127.0.0.1:port.
class Client {
 public:
  explicit Client(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval limit{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  std::uint16_t localPort() const {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
    return ntohs(local.sin_port);
  }

  // Writes all of `bytes`; false when the peer refused them (reset, closed).
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

  // Reads one response. `headRequest` says the response has no body whatever
  // its framing. Returns nothing when the connection ended or the wait ran
  // out before a whole response arrived.
  std::optional<Response> read(bool headRequest = false, Clock::duration wait = defaultWait) {
    const auto deadline = Clock::now() + wait;
    std::size_t headEnd;
    while ((headEnd = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(deadline)) return std::nullopt;
    }
    headEnd += 4;
    Response response;
    response.head = buffer_.substr(0, headEnd);
    if (!parseHead(response)) return std::nullopt;

    const bool noBody =
        headRequest || response.status < 200 || response.status == 204 || response.status == 304;
    std::optional<std::string> te = response.header("Transfer-Encoding");
    std::optional<std::string> cl = response.header("Content-Length");
    std::size_t end = headEnd;
    if (noBody) {
      // Status line and header fields only.
    } else if (te && sameName(*te, "chunked")) {
      response.chunked = true;
      for (;;) {
        std::size_t lineEnd;
        while ((lineEnd = buffer_.find("\r\n", end)) == std::string::npos) {
          if (!fill(deadline)) return std::nullopt;
        }
        std::size_t size = std::strtoul(buffer_.c_str() + end, nullptr, 16);
        std::size_t dataStart = lineEnd + 2;
        if (size == 0) {
          // No trailers are expected: the last chunk is followed by CRLF.
          while (buffer_.size() < dataStart + 2) {
            if (!fill(deadline)) return std::nullopt;
          }
          end = dataStart + 2;
          break;
        }
        while (buffer_.size() < dataStart + size + 2) {
          if (!fill(deadline)) return std::nullopt;
        }
        response.body.append(buffer_, dataStart, size);
        end = dataStart + size + 2;
      }
    } else if (cl) {
      std::size_t length = std::strtoul(cl->c_str(), nullptr, 10);
      while (buffer_.size() < headEnd + length) {
        if (!fill(deadline)) return std::nullopt;
      }
      response.body = buffer_.substr(headEnd, length);
      end = headEnd + length;
    } else {
      while (fill(deadline)) {
      }
      if (!eof_) return std::nullopt;
      response.body = buffer_.substr(headEnd);
      response.endedByClose = true;
      end = buffer_.size();
    }
    response.raw = buffer_.substr(0, end);
    buffer_.erase(0, end);
    return response;
  }

  // Reads until the server ends the connection; returns what came before the
  // end, or nothing when the wait ran out first.
  std::optional<std::string> readToEnd(Clock::duration wait = defaultWait) {
    const auto deadline = Clock::now() + wait;
    while (fill(deadline)) {
    }
    if (!eof_) return std::nullopt;
    std::string rest = std::move(buffer_);
    buffer_.clear();
    return rest;
  }

  // Exactly `count` bytes, or nothing when they did not arrive in time.
  std::optional<std::string> readBytes(std::size_t count, Clock::duration wait = defaultWait) {
    const auto deadline = Clock::now() + wait;
    while (buffer_.size() < count) {
      if (!fill(deadline)) return std::nullopt;
    }
    std::string bytes = buffer_.substr(0, count);
    buffer_.erase(0, count);
    return bytes;
  }

  // True when nothing arrives and the connection stays open for `quiet`.
  bool quietFor(Clock::duration quiet) {
    std::size_t before = buffer_.size();
    const auto deadline = Clock::now() + quiet;
    while (fill(deadline)) {
    }
    return !eof_ && buffer_.size() == before;
  }

  // After EOF: how long until the server really closes its socket, seen as a
  // reset when writing to it; nothing when that did not happen within `wait`.
  std::optional<Clock::duration> timeUntilReset(Clock::duration wait = 3s) {
    const auto start = Clock::now();
    while (Clock::now() - start < wait) {
      if (!send("x")) return Clock::now() - start;
      char byte;
      ssize_t n = ::recv(fd_, &byte, 1, MSG_DONTWAIT);
      if (n < 0 && errno == ECONNRESET) return Clock::now() - start;
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

  bool sawEof() const { return eof_; }
  bool sawReset() const { return reset_; }
  const std::string& pending() const { return buffer_; }

 private:
  // Reads what is there into the buffer, waiting up to the deadline. False on
  // EOF, reset or when the deadline passed.
  bool fill(Clock::time_point deadline) {
    if (eof_) return false;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return false;
      char chunk[65536];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        reset_ = n < 0;
        eof_ = true;
        return false;
      }
      buffer_.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
  }

  static bool parseHead(Response& response) {
    std::string_view head = response.head;
    std::size_t lineEnd = head.find("\r\n");
    response.statusLine = std::string(head.substr(0, lineEnd));
    if (response.statusLine.size() < 12 || !response.statusLine.starts_with("HTTP/1.")) {
      return false;
    }
    response.status = std::atoi(response.statusLine.c_str() + 9);
    std::size_t at = lineEnd + 2;
    while (at < head.size()) {
      std::size_t next = head.find("\r\n", at);
      std::string_view line = head.substr(at, next - at);
      at = next + 2;
      if (line.empty()) break;
      std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) return false;
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
        value.remove_prefix(1);
      }
      response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    return true;
  }

  int fd_ = -1;
  std::string buffer_;
  bool eof_ = false;
  bool reset_ = false;
};

// A page request for a=6, b=3, and a cell of its result table: the quotient.
inline constexpr std::string_view pageRequest = "GET /?a=6&b=3 HTTP/1.1\r\nHost: x\r\n\r\n";
inline constexpr std::string_view pageQuotient = "2.000000";

// Sends one page request on a new connection; true when the page came back.
inline bool servesPage(std::uint16_t port) {
  Client client(port);
  if (!client.connected() || !client.send(pageRequest)) return false;
  auto response = client.read();
  return response && response->status == 200 &&
         response->body.find(pageQuotient) != std::string::npos;
}

}  // namespace testclient
