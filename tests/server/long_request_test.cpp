// SPDX-License-Identifier: Apache-2.0
// A request that takes long holds up only its own connection: large requests
// are answered off the event loop, so that a loop's other connections are
// served meanwhile.
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "gate.hpp"
#include "raw_client.hpp"
#include "test_server.hpp"

namespace {

using testclient::Client;
using testclient::Gate;
using testclient::TestServer;
using namespace std::chrono_literals;

// A server whose event loop is one: the calling thread's affinity is one core
// while the server starts, and the loops follow it.
std::unique_ptr<TestServer> serverOnOneLoop(http::Router router) {
  cpu_set_t all;
  ::sched_getaffinity(0, sizeof all, &all);
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ::sched_setaffinity(0, sizeof one, &one);
  auto server = std::make_unique<TestServer>(std::move(router));
  ::sched_setaffinity(0, sizeof all, &all);
  return server;
}

TEST(LongRequestTest, ALargeRequestDoesNotHoldUpTheLoopsOtherConnections) {
  Gate gate;
  std::atomic<bool> heldWhenServed{false};
  http::Router router;
  router.handle("/", [&](http::ResponseWriter& writer, http::Request& request) {
    if (request.body.size() > 4 * 1024 * 1024) {
      gate.enterAndWait();
      writer.write("large");
    } else {
      std::lock_guard hold(gate.mutex);
      heldWhenServed = gate.entered && !gate.open;
      writer.write("small");
    }
  });
  auto server = serverOnOneLoop(std::move(router));
  ASSERT_TRUE(server->failure().empty());

  const std::string body(5 * 1024 * 1024, 'x');
  Client large(server->port());
  std::thread sender([&] {
    large.send(
        "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body);
  });
  ASSERT_TRUE(gate.waitEntered());

  // While the large request's handler runs, the loop serves another connection.
  Client small(server->port());
  ASSERT_TRUE(small.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto answer = small.read(false, 5s);
  gate.release();
  sender.join();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "small");
  EXPECT_TRUE(heldWhenServed.load());

  auto largeAnswer = large.read(false, 10s);
  ASSERT_TRUE(largeAnswer);
  EXPECT_EQ(largeAnswer->body, "large");
  // The connection goes on after an answer built elsewhere.
  ASSERT_TRUE(large.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto next = large.read(false, 5s);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "small");
}

// A large answer goes out from where it was built, after its head: its bytes
// arrive whole, and a request pipelined behind it is answered after it. The
// body is chunked, so that the next request is read with its end.
TEST(LongRequestTest, ALargeAnswerArrivesWholeBeforeTheNextOne) {
  constexpr std::size_t answerBytes = 3 * 1024 * 1024 + 5;
  auto pattern = [](std::size_t i) { return static_cast<char>('a' + (i * 7 + i / 4096) % 26); };
  http::Router router;
  router.handle("/", [&](http::ResponseWriter& writer, http::Request& request) {
    if (request.body.empty()) {
      writer.write("small");
      return;
    }
    writer.reserve(answerBytes);
    writer.write("<p>");
    writer.writeInPlace(answerBytes - 3, [&](char* out) {
      for (std::size_t i = 0; i < answerBytes - 3; ++i) out[i] = pattern(i);
    });
  });
  TestServer server(std::move(router));
  ASSERT_TRUE(server.failure().empty());
  const std::string body(2 * 1024 * 1024, 'x');
  Client client(server.port());
  std::thread sender([&] {
    client.send(
        "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
        "Transfer-Encoding: chunked\r\n\r\n200000\r\n" +
        body + "\r\n0\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n");
  });
  auto large = client.read(false, 10s);
  sender.join();
  ASSERT_TRUE(large);
  EXPECT_TRUE(large->chunked);
  ASSERT_EQ(large->body.size(), answerBytes);
  EXPECT_EQ(large->body.substr(0, 3), "<p>");
  std::size_t wrong = 0;
  for (std::size_t i = 0; i < answerBytes - 3; ++i) wrong += large->body[i + 3] != pattern(i);
  EXPECT_EQ(wrong, 0u);
  auto next = client.read(false, 5s);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "small");
}

}  // namespace
