// SPDX-License-Identifier: Apache-2.0
// The text of a connected socket's peer.
#include "http/loop/peer_address.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace http {

// Asks the kernel for the peer on each call and formats the answer by address family, keeping no
// state between calls.
std::string peerText(int fd) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  // This also fails once the connection is gone, so a caller that wants the address must ask while
  // the socket is still connected.
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return "unknown peer";
  char text[INET6_ADDRSTRLEN + IF_NAMESIZE + 1] = {};
  if (peer.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(peer);
    ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(v4.sin_port));
  }
  if (peer.ss_family != AF_INET6) return "unknown peer";
  const auto& v6 = reinterpret_cast<const sockaddr_in6&>(peer);
  const std::string port = ":" + std::to_string(ntohs(v6.sin6_port));
  // An IPv4 peer on an IPv6 socket is shown as the IPv4 address it is.
  if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
    ::inet_ntop(AF_INET, &v6.sin6_addr.s6_addr[12], text, sizeof text);
    return text + port;
  }
  ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
  std::string address = text;
  if (v6.sin6_scope_id != 0) {
    char name[IF_NAMESIZE] = {};
    // Only link-local scopes are looked up as interfaces; if the index has no name any more, the
    // number stands in, so fe80::1 with scope 2 ends in %2.
    const bool link =
        IN6_IS_ADDR_LINKLOCAL(&v6.sin6_addr) || IN6_IS_ADDR_MC_LINKLOCAL(&v6.sin6_addr);
    address += "%";
    address += link && ::if_indextoname(v6.sin6_scope_id, name) ? std::string(name)
                                                                : std::to_string(v6.sin6_scope_id);
  }
  // The brackets keep the port's colon apart from the address's own.
  return "[" + address + "]" + port;
}

}  // namespace http
