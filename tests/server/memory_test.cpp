// SPDX-License-Identifier: Apache-2.0
// Clients that try to make the server hold memory: stalled bodies and heads,
// answers never read, forms of millions of fields. The server runs with a
// small memory budget; what its requests hold is counted by the budget, which
// must never run over, while page requests go on being served and an honest
// large form gets its page. When the clients go, the memory comes back.
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http/answer/html.hpp"
#include "http/loop/loop.hpp"
#include "http/memory/pools.hpp"
#include "http/request/request.hpp"
#include "raw_client.hpp"
#include "test_server.hpp"

namespace {

using testclient::Client;
using testclient::TestServer;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t budgetBytes = 8 * 1024 * 1024;
// What the budget may run over by: memory already held when it is charged
// (an answer just built) is charged whatever is left, a few pages' worth per
// connection.
constexpr std::size_t overrunBytes = 512 * 1024;

using testclient::pageQuotient;
using testclient::pageRequest;
using testclient::servesPage;

// Sends what the socket takes of `bytes` within `wait`; returns how much.
std::size_t sendSome(Client& client, std::string_view bytes, Clock::duration wait = 300ms) {
  const auto deadline = Clock::now() + wait;
  std::size_t sent = 0;
  while (sent < bytes.size() && Clock::now() < deadline) {
    ssize_t n =
        ::send(client.fd(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
    pollfd p{client.fd(), POLLOUT, 0};
    ::poll(&p, 1, 10);
  }
  return sent;
}

std::string formBody(std::size_t size) {
  std::string body = "a=6&b=3&pad=";
  body.resize(size, 'x');
  return body;
}

std::string formHead(std::size_t length, std::string_view extra = {}) {
  return "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n" +
         std::string(extra) + "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

// Waits until the budget is back to `bytes` or less; false when it is not within `wait`.
bool budgetFallsTo(const TestServer& server, std::size_t bytes, Clock::duration wait = 5s) {
  const auto deadline = Clock::now() + wait;
  while (server.budget().used() > bytes) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class MemoryTest : public ::testing::Test {
 protected:
  TestServer server_{testclient::calcRouter(), budgetBytes};
  std::uint16_t port() const { return server_.port(); }

  // Opens `count` connections, each of which sends `opening` (as much as the
  // server takes) and then nothing more.
  std::vector<std::unique_ptr<Client>> stall(int count, const std::string& opening) {
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < count; ++i) {
      auto client = std::make_unique<Client>(port());
      EXPECT_TRUE(client->connected());
      sendSome(*client, opening, 50ms);
      clients.push_back(std::move(client));
    }
    return clients;
  }

  // During an attack: pages are served, the honest form completes, and the
  // budget held.
  void expectServedDuring(const char* attack) {
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(servesPage(port())) << attack;
    const std::string body = formBody(1024 * 1024);
    Client honest(port());
    const auto start = Clock::now();
    ASSERT_TRUE(honest.send(formHead(body.size()) + body));
    auto response = honest.read(false, 10s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    ASSERT_TRUE(response) << attack;
    EXPECT_EQ(response->status, 200) << attack;
    EXPECT_NE(response->body.find(pageQuotient), std::string::npos) << attack;
    std::printf("[ figures  ] %s: honest 1 MiB form in %lld ms, budget peak %zu of %zu\n", attack,
                static_cast<long long>(took.count()), server_.budget().peak(), budgetBytes);
    EXPECT_LE(server_.budget().peak(), budgetBytes + overrunBytes) << attack;
  }
};

TEST_F(MemoryTest, StalledBodiesNeverHoldTheBudget) {
  // Three budgets' worth: a large announced body, then a part of it, then silence.
  const std::string opening = formHead(10 * 1024 * 1024) + std::string(1024 * 1024, 'x');
  auto clients = stall(24, opening);
  expectServedDuring("stalled bodies");
  // The bytes the clients left in their sockets are read to the end first.
  clients.clear();
  EXPECT_TRUE(budgetFallsTo(server_, 0, 15s));
}

TEST_F(MemoryTest, ASmallBodyArrivingSlowlyIsNeverEnded) {
  // Stalled bodies keep the budget short the whole time, replaced as they
  // are ended, while a small form arrives in two pieces far apart.
  const std::string opening = formHead(10 * 1024 * 1024) + std::string(1024 * 1024, 'x');
  auto clients = stall(24, opening);
  Client slow(port());
  ASSERT_TRUE(slow.send(formHead(7) + "a=1"));
  for (int round = 0; round < 15; ++round) {
    std::this_thread::sleep_for(100ms);
    auto more = stall(2, opening);
    for (auto& client : more) clients.push_back(std::move(client));
  }
  ASSERT_TRUE(slow.send("&b=2"));
  auto page = slow.read(false, 10s);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("0.500000"), std::string::npos);
  // Holders still waiting for budget learn that their peers left when they
  // are granted it or ended, which can take a few rounds of the give-way rule.
  clients.clear();
  EXPECT_TRUE(budgetFallsTo(server_, 0, 15s));
}

TEST(MemoryPausingFormTest, AFormSentInPiecesWithPausesIsNotEndedUnderAttack) {
  // An honest client sends a 1 MiB form in 64 KiB pieces 300 ms apart while
  // stalled bodies, replaced as they are ended, keep the budget short.
  constexpr std::size_t budget = 32 * 1024 * 1024;
  TestServer server(testclient::calcRouter(), budget);
  const std::string opening = formHead(10 * 1024 * 1024) + std::string(1024 * 1024, 'x');
  std::vector<std::unique_ptr<Client>> clients;
  auto stallOne = [&] {
    clients.push_back(std::make_unique<Client>(server.port()));
    sendSome(*clients.back(), opening, 20ms);
  };
  for (int i = 0; i < 48; ++i) stallOne();
  const std::string body = formBody(1024 * 1024);
  const std::string request = formHead(body.size()) + body;
  Client honest(server.port());
  constexpr std::size_t piece = 64 * 1024;
  for (std::size_t at = 0; at < request.size(); at += piece) {
    ASSERT_TRUE(honest.send(std::string_view(request).substr(at, piece)));
    for (int i = 0; i < 3; ++i) {
      std::this_thread::sleep_for(100ms);
      stallOne();
    }
  }
  auto page = honest.read(false, 10s);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find(pageQuotient), std::string::npos);
  EXPECT_LE(server.budget().peak(), budget + overrunBytes);
  clients.clear();
  EXPECT_TRUE(budgetFallsTo(server, 0, 15s));
}

TEST_F(MemoryTest, AnnouncedBodiesTakeOnlyWhatArrived) {
  // A huge announced body and one byte of it, with and without 100-continue:
  // the memory follows the byte, not the announcement.
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 200; ++i) {
    auto client = std::make_unique<Client>(port());
    ASSERT_TRUE(client->send(i % 2 ? formHead(10 * 1024 * 1024) + "x"
                                   : formHead(10 * 1024 * 1024, "Expect: 100-continue\r\n")));
    clients.push_back(std::move(client));
  }
  std::this_thread::sleep_for(200ms);
  // Each holds at most its first body buffer.
  EXPECT_LE(server_.budget().peak(), 200u * 64 * 1024);
  EXPECT_TRUE(servesPage(port()));
  clients.clear();
  EXPECT_TRUE(budgetFallsTo(server_, 0));
}

TEST_F(MemoryTest, StalledHeadsNeverHoldTheBudget) {
  const std::string opening =
      "GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(1000 * 1000, 'p');
  auto clients = stall(24, opening);
  expectServedDuring("stalled heads");
  clients.clear();
  EXPECT_TRUE(budgetFallsTo(server_, 0));
}

// A head of `fields` empty header fields, announcing a body that never comes.
std::string manyFieldsHead(int fields) {
  std::string head = "POST / HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; i < fields; ++i) head.append("a:\r\n");
  return head + "Content-Length: 1000000\r\n\r\n";
}

TEST_F(MemoryTest, StalledFieldListsNeverHoldTheBudget) {
  // Each parsed field list is about eight times its head's bytes.
  auto clients = stall(24, manyFieldsHead(40000));
  expectServedDuring("stalled field lists");
  clients.clear();
  EXPECT_TRUE(budgetFallsTo(server_, 0));
}

TEST(MemoryFieldListTest, FieldListsAreCountedWhileTheyAreHeld) {
  TestServer server(testclient::calcRouter(), 64 * 1024 * 1024);
  constexpr int fields = 40000;
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 8; ++i) {
    clients.push_back(std::make_unique<Client>(server.port()));
    ASSERT_TRUE(clients.back()->send(manyFieldsHead(fields)));
  }
  const auto deadline = Clock::now() + 5s;
  const std::size_t lists = 8u * fields * sizeof(http::Header);
  while (server.budget().used() < lists && Clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GE(server.budget().used(), lists);
  clients.clear();
  EXPECT_TRUE(budgetFallsTo(server, 0));
}

TEST(MemoryLargeAnswerTest, RefusedValuesAnswersAreChargedBeforeTheyAreBuilt) {
  // Each answer is five times its request (every quote is escaped), and all
  // of them together need more than the budget: each client gets its page
  // whole or a 503, and the budget holds.
  constexpr std::size_t budget = 32 * 1024 * 1024;
  TestServer server(testclient::calcRouter(), budget);
  constexpr std::size_t quotes = 1100 * 1024;
  const std::string body = "a=" + std::string(quotes, '\'') + "&b=1";
  const std::size_t pageBytes =
      testclient::barePageBytes + std::string_view("<p class=\"error\"></p>").size() +
      (quotes + 2) * std::string_view("&#39;").size() + std::string_view(" ошибка").size();
  constexpr int count = 6;
  std::atomic<int> pages{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i) {
    threads.emplace_back([&] {
      Client client(server.port());
      if (!client.send(formHead(body.size()) + body)) return;
      auto response = client.read(false, 20s);
      if (!response) return;
      if (response->status == 200 && response->body.size() == pageBytes &&
          response->body.find("<p class=\"error\">&#39;&#39;&#39;") != std::string::npos) {
        ++pages;
      } else if (response->status == 503 && response->header("Connection") == "close") {
        ++refused;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::printf("[ figures  ] refused values: %d pages, %d refused, budget peak %zu of %zu\n",
              pages.load(), refused.load(), server.budget().peak(), budget);
  EXPECT_EQ(pages.load() + refused.load(), count);
  EXPECT_GE(pages.load(), 1);
  EXPECT_LE(server.budget().peak(), budget + overrunBytes);
  EXPECT_TRUE(servesPage(server.port()));
  EXPECT_TRUE(budgetFallsTo(server, 0));
}

TEST(MemoryAllowanceTest, AllowancesAreCountedAndComeBackWhenIdle) {
  // Partial heads that fill a read buffer each: within the allowance, so
  // never charged, but counted.
  TestServer server(testclient::calcRouter(), 64 * 1024 * 1024);
  constexpr std::size_t count = 300;
  const std::string opening = "GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(16000, 'p');
  std::vector<std::unique_ptr<Client>> clients;
  for (std::size_t i = 0; i < count; ++i) {
    clients.push_back(std::make_unique<Client>(server.port()));
    ASSERT_TRUE(clients.back()->send(opening));
  }
  const std::size_t held = count * http::readBufferBytes;
  auto deadline = Clock::now() + 5s;
  while (server.budget().allowances() < held && Clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GE(server.budget().allowances(), held);
  EXPECT_EQ(server.budget().used(), 0u);
  EXPECT_TRUE(servesPage(server.port()));

  // Gone with the clients, spares included, once the loops idle; each loop
  // keeps a few spares and its reservation's last steps.
  clients.clear();
  cpu_set_t cores;
  ::sched_getaffinity(0, sizeof cores, &cores);
  const std::size_t kept = static_cast<std::size_t>(CPU_COUNT(&cores)) *
                           (http::keptWhenIdle * http::readBufferBytes + 3 * http::allowanceStep);
  deadline = Clock::now() + 5s;
  while (server.budget().allowances() > kept && Clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_LE(server.budget().allowances(), kept);
  EXPECT_LT(kept, held);
}

// Partial heads that fill a read buffer each, so many that their allowances
// pass the whole budget: growth would have no room left, and resident memory
// would grow with every connection. Those that keep silent are charged and
// ended, while pages and an honest form are served.
TEST(MemoryCrowdTest, ACrowdOfSilentPartialHeadsIsEndedAndAFormGetsItsPage) {
  constexpr std::size_t budget = 8 * 1024 * 1024;
  TestServer server(testclient::calcRouter(), budget);
  const std::string opening = "GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(16000, 'p');
  std::vector<std::unique_ptr<Client>> clients;
  for (std::size_t i = 0; i < 2 * budget / http::readBufferBytes; ++i) {
    clients.push_back(std::make_unique<Client>(server.port()));
    ASSERT_TRUE(clients.back()->send(opening));
  }
  EXPECT_TRUE(servesPage(server.port()));
  const std::string body = formBody(1024 * 1024);
  Client honest(server.port());
  ASSERT_TRUE(honest.send(formHead(body.size()) + body));
  const auto response = honest.read(false, 10s);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  // The silent ones are ended: their allowances and charge come back.
  const auto deadline = Clock::now() + 10s;
  while (server.budget().allowances() + server.budget().used() > budget &&
         Clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_LE(server.budget().allowances() + server.budget().used(), budget);
  EXPECT_TRUE(servesPage(server.port()));
}

TEST_F(MemoryTest, AnswersThatAreNeverReadStopTheirPipeline) {
  // A large head, then a megabyte of pipelined requests, and never a read.
  std::string opening =
      "GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(1000 * 1000, 'p') + "\r\n\r\n";
  while (opening.size() < 2 * 1000 * 1000) opening.append(pageRequest);
  auto clients = stall(12, opening);
  expectServedDuring("unread answers");
  clients.clear();
  EXPECT_TRUE(budgetFallsTo(server_, 0));
}

TEST_F(MemoryTest, PipelinedAnswersWaitForTheReader) {
  // More answers than a connection may keep waiting: they all come, in order,
  // once the client reads.
  std::string pipeline;
  const int count = 2000;  // about 2 MB of answers
  for (int i = 0; i < count; ++i) pipeline.append(pageRequest);
  Client client(port());
  ASSERT_TRUE(client.send(pipeline));
  std::this_thread::sleep_for(200ms);
  EXPECT_LE(server_.budget().peak(), budgetBytes);
  int pages = 0;
  for (; pages < count; ++pages) {
    auto response = client.read();
    if (!response || response->body.find(pageQuotient) == std::string::npos) break;
  }
  EXPECT_EQ(pages, count);
}

TEST_F(MemoryTest, AFormWaitsForMemoryWithoutLosingAByte) {
  // The first form holds most of the budget while its client pauses briefly;
  // the second, sent whole meanwhile, waits for memory and then reads on.
  const std::string first = "pad=" + std::string(7 * 1000 * 1000, 'y') + "&a=7&b=2";
  const std::string second = "pad=" + std::string(2 * 1000 * 1000, 'z') + "&a=9&b=3";
  Client a(port());
  ASSERT_TRUE(a.send(formHead(first.size()) + first.substr(0, first.size() - 100)));
  std::this_thread::sleep_for(30ms);
  Client b(port());
  ASSERT_TRUE(b.send(formHead(second.size()) + second));
  std::this_thread::sleep_for(60ms);
  ASSERT_TRUE(a.send(first.substr(first.size() - 100)));
  auto pageA = a.read(false, 10s);
  auto pageB = b.read(false, 10s);
  ASSERT_TRUE(pageA);
  ASSERT_TRUE(pageB);
  EXPECT_NE(pageA->body.find("3.500000"), std::string::npos);
  EXPECT_NE(pageB->body.find("3.000000"), std::string::npos);
  EXPECT_LE(server_.budget().peak(), budgetBytes + overrunBytes);
  EXPECT_TRUE(budgetFallsTo(server_, 0));
}

TEST_F(MemoryTest, FormsBeyondTheBudgetGetTheirPageOrA503) {
  // Together twice the budget, all at once: memory runs out with every body
  // partly read; ending the longest silent of them lets the others finish.
  // No client gets another answer, and the budget holds.
  const std::string body = "pad=" + std::string(2 * 1024 * 1024, 'y') + "&a=7&b=2";
  const std::string request = formHead(body.size()) + body;
  constexpr int count = 8;
  std::vector<std::thread> threads;
  std::atomic<int> pages{0};
  std::atomic<int> refused{0};
  for (int i = 0; i < count; ++i) {
    threads.emplace_back([&] {
      Client client(port());
      if (!client.send(request)) return;
      auto response = client.read(false, 10s);
      if (!response) return;
      if (response->status == 200 && response->body.find("3.500000") != std::string::npos) {
        ++pages;
      } else if (response->status == 503 && response->header("Connection") == "close") {
        ++refused;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(pages.load() + refused.load(), count);
  EXPECT_GE(pages.load(), 1);
  EXPECT_LE(server_.budget().peak(), budgetBytes + overrunBytes);
  EXPECT_TRUE(budgetFallsTo(server_, 0));
}

TEST(MemoryLargeFormTest, MillionsOfFieldsCostNoMoreThanTheirBytes) {
  // Ten megabytes of one-letter fields: the form is decoded where it lies.
  TestServer server(testclient::calcRouter(), 64 * 1024 * 1024);
  std::string body;
  body.reserve(10 * 1024 * 1024);
  body.append("a=6&b=3");
  while (body.size() + 2 <= 10 * 1024 * 1024) body.append("&a");
  Client client(server.port());
  ASSERT_TRUE(client.send(formHead(body.size()) + body));
  auto response = client.read(false, 20s);
  ASSERT_TRUE(response);
  EXPECT_NE(response->body.find(pageQuotient), std::string::npos);
  // The body itself, its buffer's head room and the connection's buffers.
  EXPECT_LE(server.budget().peak(), body.size() + 2 * 1024 * 1024);
  EXPECT_TRUE(budgetFallsTo(server, 0));
}

TEST(MemorySpareBodyTest, ASmallFormIsNeverChargedForTheSpareOfALargeOne) {
  // The buffer of a large body is kept for the connection's next large one;
  // a small form that follows, arriving slowly, holds none of the budget.
  TestServer server(testclient::calcRouter(), 1024 * 1024 * 1024);
  Client client(server.port());
  const std::string large = formBody(3 * 1024 * 1024);
  ASSERT_TRUE(client.send(formHead(large.size()) + large));
  auto first = client.read(false, 10s);
  ASSERT_TRUE(first);
  EXPECT_NE(first->body.find(pageQuotient), std::string::npos);
  ASSERT_TRUE(budgetFallsTo(server, 0));

  ASSERT_TRUE(client.send(formHead(7) + "a=1"));
  std::this_thread::sleep_for(200ms);
  // None of the spare's megabytes (the answers' memory may have grown by a
  // few bytes beyond its allowance while the first page waited to be sent).
  EXPECT_LT(server.budget().used(), 64u * 1024);
  ASSERT_TRUE(client.send("&b=2"));
  auto second = client.read(false, 5s);
  ASSERT_TRUE(second);
  EXPECT_NE(second->body.find("0.500000"), std::string::npos);

  // The next large one is served as well, and nothing stays charged.
  ASSERT_TRUE(client.send(formHead(large.size()) + large));
  auto third = client.read(false, 10s);
  ASSERT_TRUE(third);
  EXPECT_NE(third->body.find(pageQuotient), std::string::npos);
  EXPECT_TRUE(budgetFallsTo(server, 0));
}

TEST(MemorySpareBodyTest, LargeAnswersOneAfterAnotherAreWholeAndGiveTheirMemoryBack) {
  // Each refused value's page is built in the memory of the one before when
  // it is large enough, and in fresh memory when it is not.
  TestServer server(testclient::calcRouter(), 1024 * 1024 * 1024);
  Client client(server.port());
  const std::string values[] = {
      std::string(3 * 1024 * 1024, '7'), "1<" + std::string(2 * 1024 * 1024, '\''),
      std::string(2 * 1024 * 1024, '9') + "&amp;", "x" + std::string(5 * 1024 * 1024, '>')};
  for (const std::string& value : values) {
    std::string body = "a=";
    for (char c : value) {
      if (c == '&' || c == ';' || c == '%' || c == '+') {
        body += c == '&' ? "%26" : c == ';' ? "%3B" : c == '%' ? "%25" : "%2B";
      } else {
        body += c;
      }
    }
    body += "&b=1";
    ASSERT_TRUE(client.send(formHead(body.size()) + body));
    // A wait for failures only: under a sanitizer a 25 MB page takes seconds.
    auto page = client.read(false, 60s);
    ASSERT_TRUE(page);
    std::string paragraph = "<p class=\"error\">";
    http::appendEscapedHtml(paragraph, "'" + value + "' ошибка");
    paragraph += "</p></body></html>";
    EXPECT_EQ(page->body.size(), testclient::barePageBytes - 14 + paragraph.size());
    EXPECT_TRUE(page->body.ends_with(paragraph)) << value.substr(0, 4);
  }
  EXPECT_TRUE(budgetFallsTo(server, 0));
}

}  // namespace
