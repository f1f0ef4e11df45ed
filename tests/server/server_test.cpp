// SPDX-License-Identifier: Apache-2.0
// The server's connection handling with test handlers: framing, HEAD,
// keep-alive, pipelining, response defaults, concurrency, handler faults and
// the failures of listening.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/server/gate.hpp"
#include "tests/server/raw_client.hpp"
#include "tests/server/test_server.hpp"

namespace {

using namespace std::chrono_literals;
using testclient::Client;
using testclient::Response;
using testclient::TestServer;

// Runs a real server on a loopback port and checks what comes back over raw client connections.
// The fixture gives each test its own server with a small route table, and the sized route serves
// most requests: its handler and the checks both call sizedBody, so the expected bytes follow from
// the request alone. Client keeps one connection open across calls, which lets a test send several
// requests and see whether the connection is reused or ended. The gate joins a blocking handler to
// the test that watches it. The accept and listen tests build http::Server directly, since they
// check what serve and listen return.
constexpr std::string_view htmlStart = "<!DOCTYPE HTML>";

// "/n/<count>" answers with <count> bytes: "<!DOCTYPE HTML>", the request
// target, then "x" up to the size (cut short when the size is smaller).
std::string sizedBody(std::string_view path, std::string_view target) {
  // The count starts after the three characters of "/n/". stoul stops at the first character that
  // is no digit and throws when there is none at all.
  std::size_t count = std::stoul(std::string(path.substr(3)));
  std::string body = std::string(htmlStart) + std::string(target);
  // Pads or cuts. "/n/40?id=1" gives 15 bytes of marker, 10 of target and 15 of "x"; "/n/10"
  // leaves only "<!DOCTYPE ".
  body.resize(count, 'x');
  return body;
}

using testclient::Gate;

class ServerTest : public testing::Test {
 protected:
  // The router is built while server_ is being initialised, so makeRouter may rely only on members
  // declared before it.
  ServerTest() : server_(makeRouter()) {}

  // The constructor has already tried to listen; a failure stops the test here, before its body
  // uses a port that was never opened.
  void SetUp() override { ASSERT_EQ(server_.failure(), ""); }
  // A test that stops at a failed assertion may leave "/block" waiting. Released here, before
  // server_ is destroyed, the handler can return and the serving thread can be joined.
  void TearDown() override { gate_.release(); }

  http::Router makeRouter() {
    http::Router router;
    // The path supplies the count, while the target also carries the query, so the body shows
    // which request it answers.
    router.handle("/n/", [](http::ResponseWriter& writer, http::Request& request) {
      writer.write(sizedBody(request.path(), request.target()));
    });
    // Writes before it throws, so a test can tell whether any of the unfinished page reached the
    // client.
    router.handle("/throw", [](http::ResponseWriter& writer, http::Request&) {
      writer.write("<!DOCTYPE HTML>half a page");
      throw std::runtime_error("boom");
    });
    // The body starts like HTML on purpose: only the stated type can make the answer plain text.
    router.handle("/typed", [](http::ResponseWriter& writer, http::Request&) {
      writer.contentType("text/plain; charset=utf-8");
      writer.write("<!DOCTYPE HTML>not sniffed");
    });
    // An int is no std::exception and has no message, which covers the other way a handler's
    // exception can be caught.
    router.handle("/throw-int", [](http::ResponseWriter&, http::Request&) { throw 42; });
    router.handle("/block", [this](http::ResponseWriter& writer, http::Request&) {
      gate_.enterAndWait();
      writer.write("<!DOCTYPE HTML>late");
    });
    return router;
  }

  std::uint16_t port() const { return server_.port(); }

  // Must stay declared before server_: "/block" reaches the gate through `this`, and members are
  // destroyed in reverse order, so the gate outlives the serving thread that TestServer joins.
  Gate gate_;
  TestServer server_;
};

// A response to "GET /n/<count>" on `client`, checked to hold that many bytes.
void expectSizedPage(Client& client, std::size_t count) {
  // A failed ASSERT leaves only this helper: the test is marked as failed, but the caller goes on
  // with its next step.
  std::string target = "/n/" + std::to_string(count);
  ASSERT_TRUE(client.send("GET " + target + " HTTP/1.1\r\nHost: h\r\n\r\n"));
  std::optional<Response> response = client.read();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body.size(), count);
}

struct FramingCase {
  // Becomes the last part of the test's name, so it must be unique among the rows and hold only
  // letters, digits and underscores.
  const char* name;
  std::string_view method;
  std::string_view version;
  std::string_view extraHeaders;
  std::size_t size;
  long contentLength;  // -1: no Content-Length
  bool chunked;
  std::string_view connection;  // the Connection header, empty when absent, "*" unchecked
  // Whether the server must end the connection after this answer; if not, a second request has to
  // succeed on it.
  bool closes;
};

class FramingTest : public ServerTest, public testing::WithParamInterface<FramingCase> {};

TEST_P(FramingTest, FramesTheBodyByItsSizeAndTheProtocolVersion) {
  const FramingCase& c = GetParam();
  Client client(port());
  ASSERT_TRUE(client.connected());
  std::string target = "/n/" + std::to_string(c.size);
  ASSERT_TRUE(client.send(std::string(c.method) + " " + target + " HTTP/" + std::string(c.version) +
                          "\r\nHost: h\r\n" + std::string(c.extraHeaders) + "\r\n"));
  // The reader has to be told of a HEAD: its answer may declare 2048 bytes of content that never
  // follow.
  const bool head = c.method == "HEAD";
  std::optional<Response> response = client.read(head);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->statusLine, "HTTP/1.1 200 OK");
  // A negative length means that the header must be missing, not merely different: the body is
  // then chunked or ended by the close.
  if (c.contentLength < 0) {
    EXPECT_FALSE(response->header("Content-Length")) << response->head;
  } else {
    EXPECT_EQ(response->header("Content-Length"), std::to_string(c.contentLength));
  }
  EXPECT_EQ(response->chunked, c.chunked) << response->head;
  if (c.connection != "*") {
    EXPECT_EQ(response->header("Connection").value_or(""), c.connection);
  }
  // The type is expected on HEAD answers too, although they carry no body. An empty page is not
  // checked for one.
  if (c.size > 0) {
    EXPECT_EQ(response->header("Content-Type"), "text/html; charset=utf-8");
  }
  if (head) {
    EXPECT_EQ(response->body, "");
  } else {
    // A wrong size stops the test before the comparison below, which would otherwise print bodies
    // of up to 300000 bytes.
    ASSERT_EQ(response->body.size(), c.size);
    EXPECT_EQ(response->body, sizedBody(target, target));
  }

  // Proves where the answer ended: either the stream closes without a stray byte, or a second page
  // is read correctly from the same connection.
  if (c.closes) {
    std::optional<std::string> rest = client.readToEnd();
    ASSERT_TRUE(rest) << "the connection stayed open";
    EXPECT_EQ(*rest, "");
  } else {
    expectSizedPage(client, 10);
  }
}

// The rows meet at 2048 bytes, the largest body sent with a Content-Length. One byte more is
// chunked for HTTP/1.1, while for HTTP/1.0 it ends with the connection, even if keep-alive was
// asked for. A HEAD for 2049 bytes shows neither a length nor chunking.
INSTANTIATE_TEST_SUITE_P(
    Sizes, FramingTest,
    testing::Values(FramingCase{"Empty11", "GET", "1.1", "", 0, 0, false, "", false},
                    FramingCase{"Small11", "GET", "1.1", "", 603, 603, false, "", false},
                    FramingCase{"AtLimit11", "GET", "1.1", "", 2048, 2048, false, "", false},
                    FramingCase{"OverLimit11", "GET", "1.1", "", 2049, -1, true, "", false},
                    FramingCase{"Large11", "GET", "1.1", "", 300000, -1, true, "", false},
                    FramingCase{"AtLimit10", "GET", "1.0", "", 2048, 2048, false, "*", true},
                    FramingCase{"OverLimit10", "GET", "1.0", "", 2049, -1, false, "*", true},
                    FramingCase{"KeepAlive10", "GET", "1.0", "Connection: keep-alive\r\n", 2048,
                                2048, false, "keep-alive", false},
                    FramingCase{"KeepAliveOverLimit10", "GET", "1.0", "Connection: keep-alive\r\n",
                                2049, -1, false, "*", true},
                    FramingCase{"CloseAsked11", "GET", "1.1", "Connection: close\r\n", 100, 100,
                                false, "close", true},
                    FramingCase{"CloseAskedChunked11", "GET", "1.1",
                                "Connection: Keep-Alive, Close\r\n", 5000, -1, true, "close", true},
                    FramingCase{"Head11", "HEAD", "1.1", "", 2048, 2048, false, "", false},
                    FramingCase{"HeadOverLimit11", "HEAD", "1.1", "", 2049, -1, false, "", false},
                    FramingCase{"Head10", "HEAD", "1.0", "", 603, 603, false, "*", true}),
    [](const testing::TestParamInfo<FramingCase>& param) { return std::string(param.param.name); });

TEST_F(ServerTest, LongBodyToHttp10EndsWithTheConnection) {
  Client client(port());
  ASSERT_TRUE(client.send("GET /n/70000 HTTP/1.0\r\n\r\n"));
  std::optional<Response> response = client.read();
  ASSERT_TRUE(response);
  // With neither a length nor chunks, the close is the only mark of the body's end.
  EXPECT_TRUE(response->endedByClose);
  EXPECT_EQ(response->body.size(), 70000u);
  EXPECT_FALSE(response->header("Transfer-Encoding"));
}

TEST_F(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
  Client client(port());
  // One packet: a short page, a HEAD, a chunked page and a short page again.
  ASSERT_TRUE(
      client.send("GET /n/40?id=1 HTTP/1.1\r\nHost: h\r\n\r\n"
                  "HEAD /n/100?id=2 HTTP/1.1\r\nHost: h\r\n\r\n"
                  "GET /n/5000?id=3 HTTP/1.1\r\nHost: h\r\n\r\n"
                  "GET /n/40?id=4 HTTP/1.1\r\nHost: h\r\n\r\n"));
  // Answers are read in the order sent, and the second is flagged as a HEAD. Otherwise the reader
  // would take the start of the third answer for the 100 bytes that the second one declares.
  std::optional<Response> first = client.read();
  std::optional<Response> second = client.read(true);
  std::optional<Response> third = client.read();
  std::optional<Response> fourth = client.read();
  ASSERT_TRUE(first && second && third && fourth);
  // The marker and target take 25 of the 40 bytes, so the id is not cut off and tells the first
  // answer from the fourth.
  EXPECT_TRUE(first->body.starts_with("<!DOCTYPE HTML>/n/40?id=1"));
  EXPECT_EQ(second->header("Content-Length"), "100");
  EXPECT_TRUE(third->chunked);
  EXPECT_TRUE(third->body.starts_with("<!DOCTYPE HTML>/n/5000?id=3"));
  EXPECT_TRUE(fourth->body.starts_with("<!DOCTYPE HTML>/n/40?id=4"));
  // Four requests earn four answers; anything further, such as a body sent for the HEAD, would
  // break the silence.
  EXPECT_TRUE(client.quietFor(100ms));
}

TEST_F(ServerTest, ManyRequestsOnOneConnection) {
  Client client(port());
  // Sizes run from 1 to 4754 bytes. They pass 2048 between i = 21 (2038) and i = 22 (2135), so one
  // connection carries both answers with a length and chunked ones.
  for (std::size_t i = 0; i < 50; ++i) {
    expectSizedPage(client, 1 + i * 97);
  }
}

// A peer that ends its side with no request left unanswered is sent nothing
// more, and the connection ends.
TEST_F(ServerTest, PeerThatClosesIsSentNothing) {
  struct Case {
    const char* name;
    bool answeredFirst;     // a page was asked for and answered before
    std::string_view then;  // sent before the end
  };
  const Case cases[] = {
      {"before any request", false, ""},
      {"after a request was answered", true, ""},
      // Blank lines between requests are no request.
      {"after blank lines", true, "\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port());
    if (c.answeredFirst) expectSizedPage(client, 20);
    if (!c.then.empty()) {
      ASSERT_TRUE(client.send(c.then));
    }
    // Ends only the sending side; the client can still receive, so an unwanted answer would be
    // seen below.
    client.shutdownWrite();
    std::optional<std::string> rest = client.readToEnd();
    ASSERT_TRUE(rest);
    EXPECT_EQ(*rest, "");
  }
}

TEST_F(ServerTest, IdleConnectionStaysOpen) {
  Client client(port());
  EXPECT_TRUE(client.quietFor(300ms));
  expectSizedPage(client, 30);
  EXPECT_TRUE(client.quietFor(300ms));
  expectSizedPage(client, 30);
}

TEST_F(ServerTest, DateIsTheCurrentTimeInHttpFormat) {
  Client client(port());
  ASSERT_TRUE(client.send("GET /n/10 HTTP/1.1\r\nHost: h\r\n\r\n"));
  std::optional<Response> response = client.read();
  ASSERT_TRUE(response);
  ASSERT_EQ(response->headerCount("Date"), 1);
  std::string date = *response->header("Date");
  // The pattern is checked first because strptime is more lenient, for instance about letter case
  // and leading zeros.
  std::regex format(
      "(Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{2} "
      "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} GMT");
  ASSERT_TRUE(std::regex_match(date, format)) << date;
  std::tm parsed{};
  ASSERT_NE(strptime(date.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &parsed), nullptr);
  // timegm reads the fields as UTC; mktime would shift them by the machine's time zone.
  std::time_t sent = timegm(&parsed);
  EXPECT_LE(std::abs(std::difftime(std::time(nullptr), sent)), 5.0) << date;
}

TEST_F(ServerTest, HeadersAreServerDefaultsOnly) {
  Client client(port());
  ASSERT_TRUE(client.send("GET /n/603 HTTP/1.1\r\nHost: h\r\n\r\n"));
  std::optional<Response> response = client.read();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->headerCount("Content-Type"), 1);
  EXPECT_EQ(response->header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(response->headerCount("Content-Length"), 1);
  // Date is the third header, so an additional one, such as Connection, fails the test.
  EXPECT_EQ(response->headers.size(), 3u) << response->head;
}

// A type the handler states is the answer's, whatever its first bytes; an
// answer without one is typed by them.
TEST_F(ServerTest, ContentTypeIsTheHandlersElseSniffed) {
  Client client(port());
  // The stated type is asked for before and after a sniffed one on the same connection, so a type
  // carried over from one answer to the next would show.
  for (const auto& [target, type] : {std::pair{"/typed", "text/plain; charset=utf-8"},
                                     std::pair{"/n/100", "text/html; charset=utf-8"},
                                     std::pair{"/typed", "text/plain; charset=utf-8"}}) {
    ASSERT_TRUE(client.send(std::string("GET ") + target + " HTTP/1.1\r\nHost: h\r\n\r\n"));
    std::optional<Response> response = client.read();
    ASSERT_TRUE(response) << target;
    EXPECT_EQ(response->header("Content-Type"), type) << target;
  }
}

TEST_F(ServerTest, SlowClientsHoldUpOnlyThemselves) {
  // Five connections, each with half a request sent.
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 5; ++i) {
    clients.push_back(std::make_unique<Client>(port()));
    ASSERT_TRUE(clients.back()->connected());
    // The cut falls inside the name of the Host header, so the server has to keep a partial line
    // until the rest arrives.
    ASSERT_TRUE(clients.back()->send("GET /n/" + std::to_string(100 + i) + " HTTP/1.1\r\nHo"));
  }
  // Completed in reverse order, each is answered while the others still wait.
  for (int i = 4; i >= 0; --i) {
    ASSERT_TRUE(clients[i]->send("st: h\r\n\r\n"));
    std::optional<Response> response = clients[i]->read();
    ASSERT_TRUE(response) << "client " << i;
    EXPECT_EQ(response->body.size(), static_cast<std::size_t>(100 + i));
  }
}

TEST_F(ServerTest, ConnectionsWaitingForABodyLeaveTheOthersServed) {
  // Two waiting connections per event loop, each with half a body sent.
  cpu_set_t set;
  CPU_ZERO(&set);
  // Counts the cores this process may run on, or 1 if that can't be read. Four cores give 8
  // waiting connections; 48 would give 96 and are held to 64.
  int cores = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  int waitingCount = std::min(2 * std::max(cores, 1), 64);
  Client steady(port());
  expectSizedPage(steady, 40);
  std::vector<std::unique_ptr<Client>> waiting;
  for (int i = 0; i < waitingCount; ++i) {
    waiting.push_back(std::make_unique<Client>(port()));
    // Ten bytes of body are declared and five sent, so the request stays incomplete until "67890"
    // follows.
    ASSERT_TRUE(
        waiting.back()->send("GET /n/30 HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n12345"));
  }
  // Meanwhile a kept connection and new ones are answered on every loop.
  for (int i = 0; i < waitingCount; ++i) {
    Client fresh(port());
    expectSizedPage(fresh, 50);
    expectSizedPage(steady, 60);
  }
  // Each body completes: its answer comes, and the connection serves on.
  for (auto& client : waiting) {
    ASSERT_TRUE(client->send("67890"));
    std::optional<Response> response = client->read();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body.size(), 30u);
    expectSizedPage(*client, 70);
  }
  for (int i = 0; i < waitingCount; ++i) {
    Client fresh(port());
    expectSizedPage(fresh, 80);
    expectSizedPage(steady, 90);
  }
}

TEST_F(ServerTest, ConcurrentClientsAreAllServed) {
  std::atomic<int> served{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 5; ++t) {
    threads.emplace_back([this, t, &served] {
      Client client(port());
      for (int i = 0; i < 40; ++i) {
        // Sizes range from 1000 to 2843 bytes, so the threads mix answers with a length and
        // chunked ones.
        std::size_t size = static_cast<std::size_t>(1000 + 100 * t + i * 37);
        std::string target = "/n/" + std::to_string(size) + "?t=" + std::to_string(t);
        // A thread that meets a failure just returns; the total then falls short of 200 and fails
        // the test after the joins.
        if (!client.send("GET " + target + " HTTP/1.1\r\nHost: h\r\n\r\n")) return;
        std::optional<Response> response = client.read();
        // The query names the thread, so an answer delivered to the wrong connection would differ
        // even at the same size.
        if (!response || response->body != sizedBody(target.substr(0, target.find('?')), target)) {
          return;
        }
        ++served;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(served.load(), 5 * 40);
}

// New connections arrive while the loops work, poll and fall asleep: each is
// taken and answered, none waits for a signal that never comes.
TEST_F(ServerTest, EveryNewConnectionIsTakenWhateverItsLoopIsDoing) {
  std::atomic<int> served{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([this, t, &served] {
      for (int i = 0; i < 400; ++i) {
        Client client(port());
        std::string target = "/n/" + std::to_string(100 + t) + "?i=" + std::to_string(i);
        if (!client.send("GET " + target + " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n")) {
          return;
        }
        // The server closes after this answer, so reading to the end yields all of it. The time
        // limit turns a connection that is never taken into a failure instead of a hang.
        std::optional<std::string> all = client.readToEnd(5s);
        // The text holds the response head as well, hence a search. At 100 to 107 bytes the body
        // isn't chunked and appears in one piece.
        if (!all ||
            all->find(sizedBody(target.substr(0, target.find('?')), target)) == std::string::npos) {
          return;
        }
        ++served;
        // Every few connections, a pause long enough for the loops to sleep.
        if (i % 8 == 7) std::this_thread::sleep_for(1ms);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(served.load(), 8 * 400);
}

// The process's listening socket on `port`.
int listeningSocketOn(std::uint16_t port) {
  // Tries descriptor numbers one by one. Numbers that are closed or no sockets fail getsockopt and
  // are passed over.
  for (int fd = 0; fd < 4096; ++fd) {
    int listening = 0;
    socklen_t size = sizeof listening;
    sockaddr_in address{};
    socklen_t length = sizeof address;
    // Asking for a listening socket matters, because accepted connections share the listener's
    // local port.
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
        address.sin_family == AF_INET && ntohs(address.sin_port) == port) {
      return fd;
    }
  }
  return -1;
}

TEST(AcceptTest, ALastingAcceptFailureEndsServingOnceAndClosesTheSocket) {
  http::Server server("127.0.0.1:0", testclient::calcRouter(), TestServer::defaultTestBudget);
  ASSERT_EQ(server.listen(), "");
  std::atomic<int> ended{0};
  std::string failure;
  // `failure` is a plain string: the serving thread writes it, and the test reads it only after
  // the join.
  std::thread serving([&] {
    failure = server.serve();
    ++ended;
  });
  {
    // A full round trip shows that serving is under way before the socket is shut down.
    Client client(server.port());
    ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
    ASSERT_TRUE(client.read());
  }
  // Every loop waits on the socket; shut down under them, it fails them all
  // at once, but serving ends with one failure.
  const int fd = listeningSocketOn(server.port());
  ASSERT_GE(fd, 0);
  ::shutdown(fd, SHUT_RDWR);
  serving.join();
  EXPECT_EQ(ended.load(), 1);
  // On Linux, accept on a listening socket that was shut down fails with EINVAL, which gives this
  // text.
  EXPECT_EQ(failure,
            "accept tcp 127.0.0.1:" + std::to_string(server.port()) + ": accept: Invalid argument");
  // The descriptor must be closed, not just shut down; a late client then finds nobody listening.
  EXPECT_EQ(listeningSocketOn(server.port()), -1);
  Client late(server.port());
  EXPECT_FALSE(late.connected());
}

// The host of the listening address chooses the socket, and a failure names
// the step that failed after the address.
TEST(ListenTest, NamesTheStepThatFailsAfterTheAddress) {
  http::Server first("127.0.0.1:0", testclient::calcRouter(), TestServer::defaultTestBudget);
  ASSERT_EQ(first.listen(), "");
  ASSERT_NE(first.port(), 0);
  // `first` holds the port for the whole test, which makes the second bind fail for certain.
  const std::string taken = "127.0.0.1:" + std::to_string(first.port());
  http::Server second(taken, testclient::calcRouter(), TestServer::defaultTestBudget);
  EXPECT_EQ(second.listen(), "listen tcp " + taken + ": bind: Address already in use");

  // A host that is no IPv4 address is taken for an IPv6 one.
  http::Server named("nohost:0", testclient::calcRouter(), TestServer::defaultTestBudget);
  EXPECT_EQ(named.listen(), "listen tcp nohost:0: socket: Invalid argument");
}

TEST_F(ServerTest, HandlerThatBlocksHoldsUpOnlyItsOwnConnection) {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The blocked connection and the five others make six, and a blocked handler holds up whatever
  // shares its event loop.
  if (sched_getaffinity(0, sizeof set, &set) != 0 || CPU_COUNT(&set) < 6) {
    GTEST_SKIP() << "connections share event loops on fewer than six cores";
  }
  Client slow(port());
  ASSERT_TRUE(slow.send("GET /block HTTP/1.1\r\nHost: h\r\n\r\n"));
  // Without this wait, the other pages could be served before the handler blocks, and the test
  // would prove nothing.
  ASSERT_TRUE(gate_.waitEntered());
  for (int i = 0; i < 5; ++i) {
    Client other(port());
    expectSizedPage(other, 50);
  }
  gate_.release();
  std::optional<Response> response = slow.read();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, "<!DOCTYPE HTML>late");
}

// A log line of the fault: the logger's frame, then the text.
std::regex faultLine(std::uint16_t peerPort, std::string_view fault) {
  // The dots of the address are escaped, but `fault` goes in as it stands, so it must hold no
  // character that is special in a regex.
  return std::regex(
      "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
      "http: handler fault serving 127\\.0\\.0\\.1:" +
      std::to_string(peerPort) + ": " + std::string(fault));
}

TEST_F(ServerTest, FaultInHandlerIsLoggedAndClosesOnlyThatConnection) {
  // Opened and used before the faults, so it can show that an existing connection survives them.
  Client bystander(port());
  expectSizedPage(bystander, 10);

  struct FaultCase {
    const char* target;
    const char* fault;
  };
  for (FaultCase c : {FaultCase{"/throw", "boom"}, FaultCase{"/throw-int", "unknown exception"}}) {
    SCOPED_TRACE(c.target);
    Client client(port());
    // Capturing starts before the request and ends once the connection has closed, so the fault
    // must be logged before the close.
    testing::internal::CaptureStderr();
    ASSERT_TRUE(client.send(std::string("GET ") + c.target + " HTTP/1.1\r\nHost: h\r\n\r\n"));
    std::optional<std::string> rest = client.readToEnd();
    std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(rest) << "the connection stayed open";
    EXPECT_EQ(*rest, "") << "nothing of the page goes out";

    // Only the first line has to match in full; the log may continue, up to the size checked
    // below.
    std::string firstLine = log.substr(0, log.find('\n'));
    EXPECT_TRUE(std::regex_match(firstLine, faultLine(client.localPort(), c.fault))) << log;
    std::size_t count = 0;
    // Stepping one past each match finds the next one, so a fault that is logged twice is counted
    // twice.
    for (std::size_t at = 0;
         (at = log.find("http: handler fault serving", at)) != std::string::npos; ++at) {
      ++count;
    }
    EXPECT_EQ(count, 1u) << log;
    EXPECT_LE(log.size(), 65536u + 200u);
    EXPECT_EQ(log.back(), '\n');
  }

  // The other connection and new ones are served on.
  expectSizedPage(bystander, 20);
  Client fresh(port());
  expectSizedPage(fresh, 30);
}

}  // namespace
