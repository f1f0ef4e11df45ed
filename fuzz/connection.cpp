// SPDX-License-Identifier: Apache-2.0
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
#include <string>
#include <string_view>
#include <thread>

#include "calc/page.hpp"
#include "fuzz/responses.hpp"
#include "http/request/router.hpp"
#include "http/server.hpp"

namespace {

// How long one input may take from connecting to the server's end of stream.
constexpr auto exchangeLimit = std::chrono::seconds(5);

using fuzzcheck::check;

// The server, started once and left running until the process ends.
std::uint16_t servicePort() {
  static const std::uint16_t port = [] {
    http::Router router;
    router.handle("/", calc::homePage);
    auto* server = new http::Server("127.0.0.1:0", std::move(router), 64 * 1024 * 1024);
    check(server->listen().empty(), "cannot listen on loopback");
    std::thread([server] { server->serve(); }).detach();
    return server->port();
  }();
  return port;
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
  fuzzcheck::checkResponses(out, truncated);
  return 0;
}
