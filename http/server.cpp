// SPDX-License-Identifier: Apache-2.0
// The listening socket, the event loops and workers started over it, and
// the wait for the end of serving.

#include "http/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "http/cpu_quota.hpp"
#include "http/loop/logger.hpp"
#include "http/serving/connection.hpp"

namespace http {

namespace {

// Keep-alive probing of idle peers: idle time and interval, in seconds.
constexpr int keepAliveSeconds = 180;
// A connection is handed to the service once its first bytes are there, or
// after this long without any: HTTP clients speak first, and a connection
// taken before its request has come costs a read that finds nothing and a
// wait in the poll set.
constexpr int firstBytesSeconds = 1;
// The cores this process may run on, and no more than its control group's
// CPU quota gives it (a container limited to 2 CPUs on a large host would
// otherwise run a loop per host core, and be throttled); one event loop each.
unsigned usableCores() {
  unsigned count = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) count = static_cast<unsigned>(CPU_COUNT(&set));
  if (count == 0) count = std::thread::hardware_concurrency();
  if (count == 0) count = 1;
  // A quota is at least one CPU.
  if (std::optional<unsigned> quota = cpuQuota()) count = std::min(count, *quota);
  return count;
}

// The largest listen backlog the system allows.
int systemBacklog() {
  std::ifstream file("/proc/sys/net/core/somaxconn");
  long value = 0;
  if (file >> value && value > 0) return static_cast<int>(std::min<long>(value, 1 << 30));
  return SOMAXCONN;
}

// Lets the process hold as many descriptors as the system allows it.
void raiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// The process's descriptor table is grown to the descriptor limit (up to
// presizedDescriptors) before any loop runs. Each time it doubles while
// connections are accepted, the kernel waits a grace period of its own, tens
// of milliseconds, and every thread that takes a descriptor meanwhile waits
// with it: a burst of thousands of new connections would stall every loop
// at once, several times over. Grown once here, a slot costs the kernel 8
// bytes and the burst waits for nothing.
constexpr int presizedDescriptors = 65536;

void growDescriptorTable(int fd) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur < 2) return;
  const rlim_t top = std::min<rlim_t>(limit.rlim_cur, presizedDescriptors) - 1;
  if (const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, static_cast<int>(top)); high >= 0) {
    ::close(high);
  }
}

std::string addressText(const sockaddr_storage& address) {
  char host[INET6_ADDRSTRLEN] = "";
  unsigned port = 0;
  if (address.ss_family == AF_INET6) {
    const auto& a6 = reinterpret_cast<const sockaddr_in6&>(address);
    inet_ntop(AF_INET6, &a6.sin6_addr, host, sizeof host);
    port = ntohs(a6.sin6_port);
    return "[" + std::string(host) + "]:" + std::to_string(port);
  }
  const auto& a4 = reinterpret_cast<const sockaddr_in&>(address);
  inet_ntop(AF_INET, &a4.sin_addr, host, sizeof host);
  port = ntohs(a4.sin_port);
  return std::string(host) + ":" + std::to_string(port);
}

// Options for every accepted connection, set once on the listening socket:
// Linux gives each accepted socket the listener's keep-alive settings and
// TCP_NODELAY, which saves four calls per connection. Failures are ignored,
// as they would be on the connection itself.
void setConnectionOptions(int fd) {
  int on = 1;
  int seconds = keepAliveSeconds;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Where to listen: a host, empty for every local address, and a port.
struct ListenAddress {
  std::string host;
  std::uint16_t port = 0;
};

// "HOST:PORT", "[IPV6]:PORT" or ":PORT".
ListenAddress splitListenAddress(std::string_view address) {
  std::size_t colon = address.rfind(':');
  std::string host(address.substr(0, colon == std::string_view::npos ? 0 : colon));
  std::string portText(colon == std::string_view::npos ? address : address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  unsigned long portNumber = std::strtoul(portText.c_str(), nullptr, 10);
  return {std::move(host), static_cast<std::uint16_t>(portNumber)};
}

// The address a listening socket is bound to.
struct Endpoint {
  sockaddr_storage address{};
  socklen_t length = 0;
};

// Opens an IPv4 socket in `fd` for `v4`; 0, or the errno of the failure.
int openV4(in_addr v4, std::uint16_t port, int& fd, Endpoint& endpoint) {
  fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  auto& a4 = reinterpret_cast<sockaddr_in&>(endpoint.address);
  a4.sin_family = AF_INET;
  a4.sin_port = htons(port);
  a4.sin_addr = v4;
  endpoint.length = sizeof(sockaddr_in);
  return 0;
}

// The IPv6 address of a dual-stack socket: every local address, or `host`;
// 0, or EINVAL when `host` is no IPv6 address.
int v6Endpoint(const ListenAddress& where, Endpoint& endpoint) {
  auto& a6 = reinterpret_cast<sockaddr_in6&>(endpoint.address);
  a6.sin6_family = AF_INET6;
  a6.sin6_port = htons(where.port);
  a6.sin6_addr = in6addr_any;
  if (!where.host.empty() && inet_pton(AF_INET6, where.host.c_str(), &a6.sin6_addr) != 1) {
    return EINVAL;
  }
  endpoint.length = sizeof(sockaddr_in6);
  return 0;
}

// Opens the listening socket in `fd` and sets the address to bind it to: an
// IPv4 host gets an IPv4 socket; anything else one dual-stack socket where
// the system allows it, else an IPv4 socket for every local address. 0, or
// the errno of the failure, with a socket already open left in `fd`.
int openListenSocket(const ListenAddress& where, int& fd, Endpoint& endpoint) {
  in_addr v4{};
  if (!where.host.empty() && inet_pton(AF_INET, where.host.c_str(), &v4) == 1) {
    return openV4(v4, where.port, fd, endpoint);
  }
  fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int off = 0;
  if (fd >= 0 && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) == 0) {
    return v6Endpoint(where, endpoint);
  }
  if (fd < 0 && !where.host.empty()) return errno;
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
  v4.s_addr = htonl(INADDR_ANY);
  return openV4(v4, where.port, fd, endpoint);
}

}  // namespace

struct Server::Impl {
  explicit Impl(std::size_t memoryBudget) : budget(memoryBudget) {}
  std::string address;
  Router router;
  MemoryBudget budget;
  int listenFd = -1;
  std::uint16_t port = 0;
  std::string localText;
  AcceptGate gate;
  Loop::Listener listener;
  std::vector<Loop*> loopList;

  std::unique_ptr<WorkPool> workers;
  // One thread that frees the loops' large blocks.
  std::unique_ptr<WorkPool> freer;
  std::vector<std::unique_ptr<Loop>> loops;
  std::vector<std::thread> threads;

  // Starts one loop per usable core; the failure's text, or empty.
  std::string startLoops() {
    if (!loops.empty()) return {};
    unsigned count = usableCores();
    try {
      workers = std::make_unique<WorkPool>(WorkPool::threadsFor(count));
      // At the loops' priority: when many connections end at once the loops
      // are busy, and a lowered thread would free their memory seconds late.
      freer = std::make_unique<WorkPool>(1, false);
      for (unsigned i = 0; i < count; ++i) {
        loops.push_back(
            std::make_unique<Loop>(router, budget, &startConnection, workers.get(), freer.get()));
      }
    } catch (const std::system_error& e) {
      loops.clear();
      workers.reset();
      freer.reset();
      return e.what();
    }
    for (auto& loop : loops) loopList.push_back(loop.get());
    listener.fd = listenFd;
    listener.gate = &gate;
    listener.loops = loopList;
    listener.failurePrefix = "accept tcp " + localText + ": accept: ";
    try {
      for (Loop* loop : loopList) loop->listen(&listener);
    } catch (const std::system_error& e) {
      loopList.clear();
      loops.clear();
      workers.reset();
      freer.reset();
      return e.what();
    }
    for (Loop* loop : loopList) {
      threads.emplace_back([loop] { loop->run(); });
    }
    return {};
  }

  void stopLoops() {
    for (auto& loop : loops) loop->stop();
    for (auto& thread : threads) thread.join();
    threads.clear();
    // Jobs under way finish with their connections still there.
    workers.reset();
    loops.clear();
    loopList.clear();
    freer.reset();
  }
};

Server::Server(std::string address, Router router, std::size_t memoryBudget)
    : impl_(std::make_unique<Impl>(memoryBudget)) {
  impl_->address = std::move(address);
  impl_->router = std::move(router);
}

Server::~Server() {
  stop();
  impl_->stopLoops();
  if (impl_->listenFd >= 0) ::close(impl_->listenFd);
}

std::string Server::listen() {
  Impl& s = *impl_;
  std::signal(SIGPIPE, SIG_IGN);
  raiseOpenFileLimit();

  const ListenAddress where = splitListenAddress(s.address);
  std::string failurePrefix = "listen tcp " + s.address + ": ";
  auto fail = [&](std::string_view step, int error) {
    if (s.listenFd >= 0) ::close(s.listenFd);
    s.listenFd = -1;
    return failurePrefix + std::string(step) + ": " + systemText(error);
  };

  Endpoint endpoint;
  if (const int error = openListenSocket(where, s.listenFd, endpoint); error != 0) {
    return fail("socket", error);
  }

  // SO_REUSEADDR only lets the port be taken while connections of an earlier
  // run linger in TIME_WAIT; it never shares it with a live listener.
  int on = 1;
  ::setsockopt(s.listenFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(s.listenFd, reinterpret_cast<sockaddr*>(&endpoint.address), endpoint.length) != 0) {
    return fail("bind", errno);
  }
  if (::listen(s.listenFd, systemBacklog()) != 0) return fail("listen", errno);
  growDescriptorTable(s.listenFd);
  setConnectionOptions(s.listenFd);
  // Where the system lacks the option, connections are taken as they come.
  int wait = firstBytesSeconds;
  ::setsockopt(s.listenFd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &wait, sizeof wait);

  sockaddr_storage local{};
  socklen_t localLength = sizeof local;
  ::getsockname(s.listenFd, reinterpret_cast<sockaddr*>(&local), &localLength);
  s.localText = addressText(local);
  s.port = local.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6&>(local).sin6_port)
                                       : ntohs(reinterpret_cast<sockaddr_in&>(local).sin_port);
  return {};
}

std::string Server::serve() {
  Impl& s = *impl_;
  if (s.listenFd < 0) return "accept tcp " + s.address + ": accept: " + systemText(EBADF);
  if (std::string failure = s.startLoops(); !failure.empty()) {
    return "event loop " + s.localText + ": " + failure;
  }
  // Every loop accepts from the listening socket itself, under one gate
  // that keeps the retry delay and ends serving on a failure that lasts.
  std::string failure = s.gate.waitUntilClosed();
  if (failure.empty()) return {};
  s.stopLoops();
  ::close(s.listenFd);
  s.listenFd = -1;
  return failure;
}

void Server::stop() {
  impl_->gate.close();
  // Shutting a listening socket down makes it readable to the loops, which
  // then stop watching it.
  if (impl_->listenFd >= 0) ::shutdown(impl_->listenFd, SHUT_RDWR);
}

std::uint16_t Server::port() const {
  return impl_->port;
}

const MemoryBudget& Server::budget() const {
  return impl_->budget;
}

}  // namespace http
