// SPDX-License-Identifier: Apache-2.0
// Hostile clients against the built service on port 9001: descriptor
// exhaustion, slow and silent clients, connections that say nothing, and
// resets, each bounded in count and time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/server/raw_client.hpp"

namespace {

using testclient::Client;
using testclient::Clock;
using namespace std::chrono_literals;

constexpr std::uint16_t servicePort = 9001;
constexpr std::string_view pageRequest = "GET /?a=6&b=3 HTTP/1.1\r\nHost: x\r\n\r\n";

bool servesPage() {
  Client client(servicePort);
  if (!client.connected() || !client.send(pageRequest)) return false;
  auto response = client.read(false, 5s);
  return response && response->status == 200 &&
         response->body.find("2.000000") != std::string::npos;
}

// The service binary, run with a hard open-file limit (0: unchanged) on one
// core, its standard error on a pipe; stopped when this ends.
class Service {
 public:
  explicit Service(rlim_t fileLimit = 0) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(pipeFds[1], 2);
      cpu_set_t one;
      CPU_ZERO(&one);
      cpu_set_t allowed;
      if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
          if (CPU_ISSET(cpu, &allowed)) {
            CPU_SET(cpu, &one);
            break;
          }
        }
        ::sched_setaffinity(0, sizeof one, &one);
      }
      if (fileLimit > 0) {
        rlimit limit{fileLimit, fileLimit};
        ::setrlimit(RLIMIT_NOFILE, &limit);
      }
      ::execl(CALC_BINARY, CALC_BINARY, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(pipeFds[1]);
    errFd_ = pipeFds[0];
    ::fcntl(errFd_, F_SETFL, O_NONBLOCK);
    const auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline && running()) {
      Client probe(servicePort);
      if (probe.connected()) {
        ready_ = true;
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
  }
  ~Service() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (errFd_ >= 0) ::close(errFd_);
  }

  bool ready() const { return ready_; }
  // Descriptors the service holds open, from /proc.
  std::size_t openDescriptors() const {
    std::size_t count = 0;
    std::error_code error;
    for (auto it =
             std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
      ++count;
    }
    return count;
  }
  // Resident memory in bytes, from /proc; 0 when it cannot be read.
  std::size_t residentBytes() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
    }
    return 0;
  }
  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    return true;
  }

  // Standard error so far, waiting up to `wait` until it holds `text`.
  const std::string& stderrUntil(std::string_view text, Clock::duration wait) {
    const auto deadline = Clock::now() + wait;
    while (err_.find(text) == std::string::npos && Clock::now() < deadline) {
      pollfd p{errFd_, POLLIN, 0};
      ::poll(&p, 1, 20);
      char chunk[4096];
      ssize_t n;
      while ((n = ::read(errFd_, chunk, sizeof chunk)) > 0) {
        err_.append(chunk, static_cast<std::size_t>(n));
      }
    }
    return err_;
  }

 private:
  pid_t pid_ = -1;
  int errFd_ = -1;
  bool ready_ = false;
  std::string err_;
};

TEST(HostileService, DescriptorExhaustionBacksOffAndRecovers) {
  // The client side needs more descriptors than the service may hold.
  rlimit own{};
  ::getrlimit(RLIMIT_NOFILE, &own);
  ASSERT_GE(own.rlim_cur, 512u);
  Service service(64);
  ASSERT_TRUE(service.ready());
  ASSERT_TRUE(servesPage());

  std::vector<std::unique_ptr<Client>> flood;
  for (int i = 0; i < 150; ++i) flood.push_back(std::make_unique<Client>(servicePort));

  const std::string prefix =
      "http: Accept error: accept tcp [::]:9001: accept: Too many open files; retrying in ";
  const std::string& err = service.stderrUntil(prefix + "40ms\n", 10s);
  std::size_t at5 = err.find(prefix + "5ms\n");
  ASSERT_NE(at5, std::string::npos) << err;
  // Every loop accepts, but the delay is one: while the flood holds every
  // descriptor, each failure doubles it once and says so once, in order.
  std::vector<std::string> delays;
  for (std::size_t at = err.find(prefix); at != std::string::npos; at = err.find(prefix, at + 1)) {
    std::size_t from = at + prefix.size();
    delays.push_back(err.substr(from, err.find('\n', from) - from));
  }
  const std::vector<std::string> doubling = {"5ms", "10ms", "20ms", "40ms", "80ms", "160ms"};
  ASSERT_GE(delays.size(), 4u) << err;
  ASSERT_LE(delays.size(), doubling.size()) << err;
  EXPECT_EQ(delays, std::vector<std::string>(doubling.begin(),
                                             doubling.begin() + static_cast<long>(delays.size())))
      << err;
  // Every line has the date and time frame: "YYYY/MM/DD HH:MM:SS ".
  std::size_t lineStart = err.rfind('\n', at5);
  lineStart = lineStart == std::string::npos ? 0 : lineStart + 1;
  ASSERT_EQ(at5 - lineStart, 20u) << err;
  EXPECT_EQ(err[lineStart + 4], '/');
  EXPECT_EQ(err[lineStart + 13], ':');
  EXPECT_TRUE(service.running());

  flood.clear();
  // Once the flood is gone the service takes connections again, at the
  // latest after its longest back-off.
  bool served = false;
  const auto deadline = Clock::now() + 15s;
  while (!served && Clock::now() < deadline) served = servesPage();
  EXPECT_TRUE(served);
  EXPECT_TRUE(service.running());
}

TEST(HostileService, SlowAndSilentClientsDoNotHoldUpOthers) {
  Service service;
  ASSERT_TRUE(service.ready());
  constexpr int slowClients = 300;
  std::vector<std::unique_ptr<Client>> slow;
  for (int i = 0; i < slowClients; ++i) slow.push_back(std::make_unique<Client>(servicePort));
  const std::string head = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n";

  // Half of them trickle a head one byte per round, half never send a byte,
  // while a normal client asks for pages on new connections.
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    for (std::size_t at = 0; at < head.size() && !done.load(); ++at) {
      for (int i = 0; i < slowClients; i += 2) slow[i]->send(head.substr(at, 1));
      std::this_thread::sleep_for(20ms);
    }
  });
  int served = 0;
  for (int i = 0; i < 100; ++i) served += servesPage() ? 1 : 0;
  done.store(true);
  trickle.join();
  EXPECT_EQ(served, 100);
  EXPECT_TRUE(service.running());
}

// The listening socket hands a connection over once its first bytes are
// there; one that says nothing is still taken within a few seconds, held
// like any other, and answered when it speaks.
TEST(HostileService, SilentConnectionsAreTakenAndAnsweredWhenTheySpeak) {
  Service service;
  ASSERT_TRUE(service.ready());
  // The readiness probe's connection may still be open: the count is taken
  // once it holds for a while.
  std::size_t before = service.openDescriptors();
  const auto settled = Clock::now() + 5s;
  for (int steady = 0; steady < 3 && Clock::now() < settled;) {
    std::this_thread::sleep_for(100ms);
    const std::size_t now = service.openDescriptors();
    steady = now == before ? steady + 1 : 0;
    before = now;
  }
  constexpr std::size_t silent = 20;
  std::vector<std::unique_ptr<Client>> clients;
  for (std::size_t i = 0; i < silent; ++i) {
    clients.push_back(std::make_unique<Client>(servicePort));
    ASSERT_TRUE(clients.back()->connected());
  }
  const auto deadline = Clock::now() + 10s;
  while (service.openDescriptors() < before + silent && Clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_GE(service.openDescriptors(), before + silent);
  for (auto& client : clients) {
    ASSERT_TRUE(client->send(pageRequest));
    auto response = client->read(false, 5s);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
  }
  EXPECT_TRUE(service.running());
}

TEST(HostileService, ResetsMidRequestDoNotEndTheService) {
  Service service;
  ASSERT_TRUE(service.ready());
  const std::vector<std::string> partial = {
      "",
      "GET /?a=1&b=2 HTTP/1.1\r\nHo",
      "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: 50\r\n\r\na=1",
      std::string(pageRequest) + std::string(pageRequest) + std::string(pageRequest),
  };
  for (int round = 0; round < 20; ++round) {
    for (const std::string& bytes : partial) {
      Client client(servicePort);
      client.send(bytes);
      linger hard{1, 0};
      ::setsockopt(client.fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
  }
  // During the close pause after an unread body that is too large.
  for (int round = 0; round < 5; ++round) {
    Client client(servicePort);
    client.send(
        "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\nContent-Length: 300000\r\n\r\n");
    auto response = client.read(false, 5s);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->header("Connection"), "close");
    linger hard{1, 0};
    ::setsockopt(client.fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  }
  EXPECT_TRUE(servesPage());
  EXPECT_TRUE(service.running());
}

TEST(HostileService, MemoryComesBackWhenClientsLeaveWithoutANewRequest) {
  Service service;
  ASSERT_TRUE(service.ready());
  ASSERT_TRUE(servesPage());
  const std::size_t before = service.residentBytes();
  ASSERT_GT(before, 0u);

  // Heads that grow to a megabyte each, never finished.
  constexpr int heads = 1000;
  const std::string opening =
      "GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(1000 * 1000, 'p');
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < heads; ++i) {
    auto client = std::make_unique<Client>(servicePort);
    ASSERT_TRUE(client->send(opening));
    clients.push_back(std::move(client));
  }
  std::this_thread::sleep_for(500ms);
  const std::size_t during = service.residentBytes();
  EXPECT_GT(during, before + 100 * 1024 * 1024);
  clients.clear();

  // Nothing more arrives: the memory still goes back within a few seconds.
  constexpr std::size_t slack = 32 * 1024 * 1024;
  std::size_t after = service.residentBytes();
  const auto deadline = Clock::now() + 5s;
  while (after > before + slack && Clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    after = service.residentBytes();
  }
  std::printf("[ figures  ] resident: %zu MB before, %zu MB with %d heads, %zu MB after\n",
              before >> 20, during >> 20, heads, after >> 20);
  EXPECT_LE(after, before + slack);
  EXPECT_TRUE(service.running());
}

}  // namespace
