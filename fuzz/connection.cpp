// Arbitrary bytes through a whole connection of an in-process server on
// loopback: whatever comes back must be a sequence of well-formed HTTP/1.1
// responses, and the server must end its side once the client has sent all.
//
// Input: the first byte chooses how the rest is split into one to three
// writes; the rest is what the client sends before it shuts its sending side.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "calc/page.hpp"
#include "http/router.hpp"
#include "http/server.hpp"

namespace {

// How long one input may take from connecting to the server's end of stream.
constexpr auto exchangeLimit = std::chrono::seconds(5);

void fail(const char* what) {
  std::fprintf(stderr, "connection fuzz: %s\n", what);
  std::abort();
}

void check(bool condition, const char* what) {
  if (!condition) fail(what);
}

// The server, started once and left running until the process ends.
std::uint16_t servicePort() {
  static const std::uint16_t port = [] {
    http::Router router;
    router.handle("/", calc::homePage);
    auto* server = new http::Server("127.0.0.1:0", std::move(router), 64 * 1024 * 1024);
    if (!server->listen().empty()) fail("cannot listen on loopback");
    std::thread([server] { server->serve(); }).detach();
    return server->port();
  }();
  return port;
}

bool isTokenChar(char c) {
  constexpr std::string_view separators = "()<>@,;:\\\"/[]?={} \t";
  return c > 0x20 && c < 0x7f && separators.find(c) == std::string_view::npos;
}

bool startsWithIgnoreCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = text[i];
    char b = prefix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a + 32);
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b + 32);
    if (a != b) return false;
  }
  return true;
}

bool parseDecimal(std::string_view text, std::uint64_t& value) {
  if (text.empty() || text.size() > 18) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return true;
}

// Skips a chunked body at the front of `rest`; false when it is malformed.
// A body cut short is accepted only when the stream was `truncated`.
bool skipChunked(std::string_view& rest, bool truncated) {
  for (;;) {
    std::size_t lineEnd = rest.find("\r\n");
    if (lineEnd == std::string_view::npos) return truncated;
    std::uint64_t size = 0;
    std::size_t i = 0;
    for (; i < lineEnd; ++i) {
      char c = rest[i];
      int digit = c >= '0' && c <= '9'   ? c - '0'
                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                         : -1;
      if (digit < 0 || i >= 15) return false;
      size = size * 16 + static_cast<std::uint64_t>(digit);
    }
    if (lineEnd == 0) return false;
    rest.remove_prefix(lineEnd + 2);
    if (size == 0) {
      if (rest.starts_with("\r\n")) {
        rest.remove_prefix(2);
        return true;
      }
      return truncated && rest.empty();
    }
    if (rest.size() < size + 2) return truncated;
    if (rest.substr(size, 2) != "\r\n") return false;
    rest.remove_prefix(size + 2);
  }
}

// Checks that `out` is a sequence of HTTP/1.1 responses. Without Content-Length
// or chunking a body runs to the end of the stream; a response to HEAD carries
// a length but no body, which shows as the next status line (or the end) where
// the body would begin. A stream ended by a reset may stop anywhere.
void checkResponses(std::string_view out, bool truncated) {
  std::string_view rest = out;
  while (!rest.empty()) {
    if (truncated && rest.size() < 13) return;
    check(rest.starts_with("HTTP/1.1 "), "response does not begin with HTTP/1.1");
    check(rest.size() >= 13, "status line cut short");
    const std::string_view code = rest.substr(9, 3);
    for (char c : code) check(c >= '0' && c <= '9', "status code is not three digits");
    check(code[0] >= '1' && code[0] <= '5', "status code out of range");
    check(rest[12] == ' ', "no space after the status code");
    std::size_t headEnd = rest.find("\r\n\r\n");
    if (headEnd == std::string_view::npos) {
      check(truncated, "response head never ends");
      return;
    }
    std::string_view head = rest.substr(0, headEnd + 2);
    rest.remove_prefix(headEnd + 4);

    std::size_t lineEnd = head.find("\r\n");
    for (char c : head.substr(13, lineEnd - 13)) {
      check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f,
            "control byte in the reason phrase");
    }
    head.remove_prefix(lineEnd + 2);
    bool haveLength = false;
    bool chunked = false;
    std::uint64_t length = 0;
    while (!head.empty()) {
      lineEnd = head.find("\r\n");
      std::string_view line = head.substr(0, lineEnd);
      head.remove_prefix(lineEnd + 2);
      std::size_t colon = line.find(':');
      check(colon != std::string_view::npos && colon > 0, "header line without a name");
      for (char c : line.substr(0, colon)) check(isTokenChar(c), "bad byte in a header name");
      for (char c : line.substr(colon + 1)) {
        // Bytes from 0x80 up (obs-text) may stand in a value, as in a Location.
        const auto byte = static_cast<unsigned char>(c);
        check(byte == '\t' || (byte >= 0x20 && byte != 0x7f), "control byte in a header value");
      }
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      if (startsWithIgnoreCase(line, "Content-Length:")) {
        check(!haveLength, "two Content-Length headers");
        check(parseDecimal(value, length), "bad Content-Length");
        haveLength = true;
      } else if (startsWithIgnoreCase(line, "Transfer-Encoding:")) {
        check(value == "chunked", "transfer coding other than chunked");
        chunked = true;
      }
    }
    check(!(haveLength && chunked), "both Content-Length and chunked");
    if (code[0] == '1') {
      check(!haveLength && !chunked, "interim response with a body");
      continue;
    }
    if (chunked) {
      check(skipChunked(rest, truncated), "malformed chunked response body");
    } else if (haveLength) {
      if (rest.empty() || rest.starts_with("HTTP/1.1 ")) continue;  // answer to HEAD
      check(truncated || rest.size() >= length, "body shorter than its Content-Length");
      rest.remove_prefix(std::min<std::uint64_t>(length, rest.size()));
    } else {
      return;  // the body runs to the end of the stream
    }
  }
}

int connectToService() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  check(fd >= 0, "socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(servicePort());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  check(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0,
        "connect failed");
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  servicePort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

  // One to three writes; the cuts fall at points the first byte chooses.
  const unsigned pieces = 1 + data[0] % 3;
  std::size_t cuts[4] = {0, bytes.size(), bytes.size(), bytes.size()};
  if (pieces >= 2) cuts[1] = bytes.size() * ((data[0] >> 2) % 8 + 1) / 9;
  if (pieces == 3) cuts[2] = cuts[1] + (bytes.size() - cuts[1]) * ((data[0] >> 5) + 1) / 9;

  const int fd = connectToService();
  const auto deadline = std::chrono::steady_clock::now() + exchangeLimit;
  std::string out;
  unsigned piece = 0;
  std::size_t sent = 0;
  bool sendDone = false;
  bool truncated = false;
  char buffer[16384];
  for (;;) {
    // Sends and reads together: a pipelined input may fill both directions.
    if (!sendDone && sent == cuts[piece + 1]) {
      if (++piece == pieces) {
        ::shutdown(fd, SHUT_WR);
        sendDone = true;
      } else {
        std::this_thread::yield();
      }
    }
    pollfd p{fd, static_cast<short>(POLLIN | (sendDone ? 0 : POLLOUT)), 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    check(left.count() > 0, "server did not end the connection in time");
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    if (!sendDone && (p.revents & POLLOUT)) {
      ssize_t n = ::send(fd, bytes.data() + sent, cuts[piece + 1] - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        sendDone = true;  // the server closed; what it said is still to be read
      }
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n > 0) {
        out.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0) {
        break;
      } else if (errno != EAGAIN && errno != EINTR) {
        truncated = true;  // a reset: the server closed with bytes unread
        break;
      }
    }
  }
  ::close(fd);
  checkResponses(out, truncated);
  return 0;
}
