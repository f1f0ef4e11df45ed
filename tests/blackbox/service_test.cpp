// SPDX-License-Identifier: Apache-2.0
// The built service run as a user runs it: on port 9001, with its standard
// output and standard error captured.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "tests/server/raw_client.hpp"

namespace {

using namespace std::chrono_literals;
using testclient::Client;
using testclient::Clock;
using testclient::Response;

constexpr std::uint16_t servicePort = 9001;

// Everything a pipe holds until its writer closes it (bounded by time).
std::string drain(int fd, Clock::duration wait = 5s) {
  std::string text;
  const auto deadline = Clock::now() + wait;
  char chunk[4096];
  while (Clock::now() < deadline) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      text.append(chunk, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno == EAGAIN) {
      std::this_thread::sleep_for(10ms);
    } else if (errno != EINTR) {
      break;
    }
  }
  return text;
}

// The service binary as a child process with pipes on stdout and stderr.
class Service {
 public:
  Service() {
    int out[2];
    int err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(err[1], STDERR_FILENO);
      ::execl(CALC_BINARY, CALC_BINARY, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
    ::fcntl(out_, F_SETFL, O_NONBLOCK);
    ::fcntl(err_, F_SETFL, O_NONBLOCK);
  }
  ~Service() {
    stop();
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
  }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // The exit status once the process ended by itself within `wait`.
  std::optional<int> exitStatus(Clock::duration wait = 5s) {
    const auto deadline = Clock::now() + wait;
    while (pid_ > 0 && Clock::now() < deadline) {
      int status = 0;
      pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        pid_ = -1;
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        return 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

  // Ends the process: SIGTERM, then SIGKILL when it lingers.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    if (exitStatus(2s)) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // Waits until the service accepts connections on its port.
  bool waitUntilAccepting(Clock::duration wait = 10s) {
    const auto deadline = Clock::now() + wait;
    while (Clock::now() < deadline) {
      Client probe(servicePort);
      if (probe.connected()) return true;
      if (pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  std::string standardOutput() { return drain(out_); }
  std::string standardError() { return drain(err_); }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
};

// A socket listening on every local address at the service's port.
class PortHolder {
 public:
  PortHolder() {
    fd_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int off = 0;
    ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    // Connections of earlier tests may linger in TIME_WAIT on the port; like
    // the service, the holder takes it all the same.
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(servicePort);
    address.sin6_addr = in6addr_any;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 16) != 0) {
      error_ = errno;
    }
  }
  ~PortHolder() {
    if (fd_ >= 0) ::close(fd_);
  }
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;

  // Zero when the port is held by this socket.
  int error() const { return error_; }

 private:
  int fd_ = -1;
  int error_ = 0;
};

bool portIsFree() {
  PortHolder probe;
  return probe.error() == 0;
}

TEST(ServiceTest, PortInUseGivesOneFatalLineAndStatusOne) {
  // When another listener has the port already, it is held all the same.
  PortHolder holder;
  ASSERT_TRUE(holder.error() == 0 || holder.error() == EADDRINUSE) << std::strerror(holder.error());
  Service service;
  ASSERT_TRUE(service.started());
  std::optional<int> status = service.exitStatus();
  ASSERT_TRUE(status) << "the service kept running with its port taken";
  EXPECT_EQ(*status, 1);
  EXPECT_EQ(service.standardOutput(), "");
  std::string error = service.standardError();
  std::regex line(
      "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
      "Не удалось запустить серверlisten tcp :9001: bind: " +
      std::string(std::strerror(EADDRINUSE)) + "\n");
  EXPECT_TRUE(std::regex_match(error, line)) << error;
}

TEST(ServiceTest, ServesTheBarePageOnItsPort) {
  if (!portIsFree()) GTEST_SKIP() << "port " << servicePort << " is taken by another process";
  Service service;
  ASSERT_TRUE(service.started());
  ASSERT_TRUE(service.waitUntilAccepting()) << service.standardError();

  Client client(servicePort);
  ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: localhost:9001\r\n\r\n"));
  std::optional<Response> page = client.read();
  ASSERT_TRUE(page);
  EXPECT_EQ(page->statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(page->header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page->header("Content-Length"), "603");
  ASSERT_EQ(page->body.size(), 603u);
  EXPECT_TRUE(page->body.starts_with("<!DOCTYPE HTML><html><head>\n"));
  EXPECT_TRUE(page->body.ends_with("\t</form></body></html>"));

  // The same connection serves a calculation next.
  ASSERT_TRUE(client.send(
      "POST / HTTP/1.1\r\nHost: localhost:9001\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 7\r\n\r\na=3&b=4"));
  std::optional<Response> result = client.read();
  ASSERT_TRUE(result);
  EXPECT_NE(result->body.find("<tr><td>Сложение (a+b)</td><td>7.000000</td></tr>"),
            std::string::npos);

  service.stop();
  EXPECT_EQ(service.standardOutput(), "");
  EXPECT_EQ(service.standardError(), "") << "requests that succeed are not logged";
}

// A burst of new connections finds the descriptor table grown already: the
// kernel's pause each time it doubles would stall every loop at once.
TEST(ServiceTest, GrowsItsDescriptorTableBeforeServing) {
  if (!portIsFree()) GTEST_SKIP() << "port " << servicePort << " is taken by another process";
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  const rlim_t expected = std::min<rlim_t>(limit.rlim_max, 65536);
  Service service;
  ASSERT_TRUE(service.started());
  ASSERT_TRUE(service.waitUntilAccepting()) << service.standardError();
  std::ifstream status("/proc/" + std::to_string(service.pid()) + "/status");
  rlim_t slots = 0;
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("FDSize:")) slots = std::stoul(line.substr(7));
  }
  EXPECT_GE(slots, expected);
}

}  // namespace
