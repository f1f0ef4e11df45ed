// SPDX-License-Identifier: Apache-2.0
// The peer's text of loopback connections over IPv4, IPv6 and IPv4 mapped
// into IPv6, and of a socket without a peer.
#include "http/loop/peer_address.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace http {
namespace {

// A listening socket on loopback of `family`, a client connected to it from
// `from` (the same family, or IPv4 to a dual-stack IPv6 socket), and the
// accepted end, whose peer is the client.
struct Pair {
  int listener = -1;
  int client = -1;
  int accepted = -1;
  std::string clientPort;
  ~Pair() {
    for (int fd : {listener, client, accepted}) {
      if (fd >= 0) ::close(fd);
    }
  }
};

// An address of `family` at `port` (network order): loopback, or, for a
// dual-stack listener, any.
socklen_t addressOf(int family, bool any, std::uint16_t port, sockaddr_storage& address) {
  address = {};
  if (family == AF_INET) {
    auto& v4 = reinterpret_cast<sockaddr_in&>(address);
    v4.sin_family = AF_INET;
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    v4.sin_port = port;
    return sizeof v4;
  }
  auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
  v6.sin6_family = AF_INET6;
  v6.sin6_addr = any ? in6addr_any : in6addr_loopback;
  v6.sin6_port = port;
  return sizeof v6;
}

std::uint16_t portOf(const sockaddr_storage& address) {
  return address.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in&>(address).sin_port
                                      : reinterpret_cast<const sockaddr_in6&>(address).sin6_port;
}

bool connectPair(Pair& p, int family, int from) {
  p.listener = ::socket(family, SOCK_STREAM, 0);
  if (family == AF_INET6) {
    int off = 0;
    ::setsockopt(p.listener, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  sockaddr_storage address;
  socklen_t length = addressOf(family, from != family, 0, address);
  if (::bind(p.listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(p.listener, 1) != 0 ||
      ::getsockname(p.listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return false;
  }
  sockaddr_storage target;
  const socklen_t targetLength = addressOf(from, false, portOf(address), target);
  p.client = ::socket(from, SOCK_STREAM, 0);
  if (::connect(p.client, reinterpret_cast<sockaddr*>(&target), targetLength) != 0) return false;
  p.accepted = ::accept(p.listener, nullptr, nullptr);
  sockaddr_storage local{};
  socklen_t localLength = sizeof local;
  ::getsockname(p.client, reinterpret_cast<sockaddr*>(&local), &localLength);
  p.clientPort = std::to_string(ntohs(portOf(local)));
  return p.accepted >= 0;
}

TEST(PeerTextTest, ShowsEachFamilyAsTheLogDoes) {
  struct Case {
    int family;  // of the listening socket
    int from;    // of the client
    std::string address;
  };
  for (const Case& c : {Case{AF_INET, AF_INET, "127.0.0.1"}, Case{AF_INET6, AF_INET6, "[::1]"},
                        Case{AF_INET6, AF_INET, "127.0.0.1"}}) {
    Pair p;
    if (!connectPair(p, c.family, c.from)) {
      GTEST_SKIP() << "no loopback for family " << c.family;
    }
    EXPECT_EQ(peerText(p.accepted), c.address + ":" + p.clientPort);
  }
}

TEST(PeerTextTest, ASocketWithoutAPeerIsUnknown) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_EQ(peerText(fd), "unknown peer");
  ::close(fd);
}

}  // namespace
}  // namespace http
