// SPDX-License-Identifier: Apache-2.0
// Hostile clients against the in-process server: many at once, pipelines,
// resets at every stage of a request, faulting handlers among healthy
// connections, and smuggling attempts split across packets at every byte.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "calc/page.hpp"
#include "framing_cases.hpp"
#include "raw_client.hpp"
#include "test_server.hpp"

namespace {

using testclient::Client;
using testclient::TestServer;
using namespace std::chrono_literals;

using testclient::pageQuotient;
using testclient::pageRequest;
using testclient::servesPage;

// Closes the socket with a reset instead of an orderly end.
void resetClose(Client& client) {
  linger hard{1, 0};
  ::setsockopt(client.fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::shutdown(client.fd(), SHUT_RDWR);
}

// The status codes of the responses in `stream`, in order, following their
// framing; a response without a length ends the stream.
std::vector<int> statusCodes(std::string_view stream) {
  std::vector<int> codes;
  while (stream.starts_with("HTTP/1.1 ") && stream.size() >= 12) {
    codes.push_back(std::atoi(std::string(stream.substr(9, 3)).c_str()));
    std::size_t headEnd = stream.find("\r\n\r\n");
    if (headEnd == std::string_view::npos) break;
    std::string_view head = stream.substr(0, headEnd + 2);
    stream.remove_prefix(headEnd + 4);
    std::size_t length = head.find("\r\nContent-Length: ");
    if (length == std::string_view::npos) break;
    std::size_t bytes = std::strtoul(head.data() + length + 18, nullptr, 10);
    stream.remove_prefix(std::min(bytes, stream.size()));
  }
  return codes;
}

// `stream` without its Date header lines, which differ from run to run.
std::string withoutDates(std::string_view stream) {
  std::string out;
  std::size_t at = 0;
  while (at < stream.size()) {
    std::size_t end = stream.find("\r\n", at);
    end = end == std::string_view::npos ? stream.size() : end + 2;
    std::string_view line = stream.substr(at, end - at);
    if (!line.starts_with("Date: ")) out.append(line);
    at = end;
  }
  return out;
}

TEST(HostileServer, ManyPipelinedClientsAtOnce) {
  TestServer server(testclient::calcRouter());
  ASSERT_EQ(server.failure(), "");
  constexpr int clients = 48;
  constexpr int requestsEach = 16;
  std::atomic<int> served{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      Client client(server.port());
      std::string batch;
      for (int r = 0; r < requestsEach; ++r) {
        // Each response must answer its own request: b differs per request.
        batch += "GET /?a=" + std::to_string(c) + "&b=" + std::to_string(r + 1) +
                 " HTTP/1.1\r\nHost: x\r\n\r\n";
      }
      // Half the clients send the whole pipeline at once, half byte by byte in
      // small pieces.
      if (c % 2 == 0) {
        if (!client.send(batch)) return;
      } else {
        for (std::size_t i = 0; i < batch.size(); i += 7) {
          if (!client.send(std::string_view(batch).substr(i, 7))) return;
        }
      }
      for (int r = 0; r < requestsEach; ++r) {
        auto response = client.read();
        if (!response || response->status != 200) return;
        char expected[64];
        std::snprintf(expected, sizeof expected, "%.6f", static_cast<double>(c) / (r + 1));
        if (response->body.find(expected) == std::string::npos) return;
        served.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(served.load(), clients * requestsEach);
}

// The stage of a request at which the client resets the connection.
struct ResetStage {
  const char* name;
  std::string sent;      // bytes sent before the reset
  bool readAnswerFirst;  // wait for the answer, then reset (mid-response, pause)
};

TEST(HostileServer, ResetsAtEveryStageLeaveTheListenerServing) {
  TestServer server(testclient::calcRouter());
  ASSERT_EQ(server.failure(), "");
  const std::string bigPage =
      "GET /?a=" + std::string(200000, '1') + "&b=1 HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::vector<ResetStage> stages = {
      {"connected, nothing sent", "", false},
      {"mid-head", "GET /?a=1&b=2 HTTP/1.1\r\nHo", false},
      {"mid-body",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
       "Content-Length: 100\r\n\r\na=1&b=",
       false},
      {"mid-chunked-body",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-"
       "urlencoded\r\nTransfer-Encoding: chunked\r\n\r\n5\r\na=1&",
       false},
      {"response not read", std::string(pageRequest) + std::string(pageRequest), false},
      // A long page whose answer is still being written when the reset comes.
      {"mid-response", bigPage + bigPage + bigPage, false},
      // An unread body too large to drop: the answer, then the 500 ms pause.
      {"during the close pause",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\n"
       "Content-Length: 300000\r\n\r\n",
       true},
  };
  constexpr int rounds = 6;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (const ResetStage& stage : stages) {
    for (int i = 0; i < rounds; ++i) {
      threads.emplace_back([&] {
        Client client(server.port());
        if (!client.connected()) {
          failures.fetch_add(1);
          return;
        }
        client.send(stage.sent);
        if (stage.readAnswerFirst) {
          auto response = client.read();
          if (!response || response->header("Connection") != "close") failures.fetch_add(1);
        } else {
          std::this_thread::sleep_for(5ms);
        }
        resetClose(client);
      });
    }
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(servesPage(server.port()));
}

// Handler that faults on requests whose query holds "boom", else the page.
http::Router faultingRouter() {
  http::Router router;
  router.handle("/", [](http::ResponseWriter& writer, http::Request& request) {
    if (request.query().find("boom") != std::string_view::npos) {
      throw std::runtime_error("handler fault " + std::string(request.query()));
    }
    calc::homePage(writer, request);
  });
  return router;
}

// Sends standard error to a file while it lives.
class StderrCapture {
 public:
  StderrCapture() : path_(::testing::TempDir() + "hostile_stderr.txt") {
    std::fflush(stderr);
    saved_ = ::dup(2);
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrCapture() { restore(); }
  std::string finish() {
    restore();
    std::ifstream file(path_);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  std::string path_;
  int saved_ = -1;
};

TEST(HostileServer, FaultingHandlersAmongHealthyConnections) {
  StderrCapture capture;
  std::string log;
  constexpr int faulting = 12;
  constexpr int healthy = 12;
  constexpr int healthyRequests = 8;
  std::atomic<int> faultsClosedQuietly{0};
  std::atomic<int> pagesServed{0};
  {
    TestServer server(faultingRouter());
    ASSERT_EQ(server.failure(), "");
    std::vector<std::thread> threads;
    for (int i = 0; i < faulting; ++i) {
      threads.emplace_back([&, i] {
        Client client(server.port());
        // A good request, then the fault, then one that must not be served.
        client.send(std::string(pageRequest) + "GET /?boom" + std::to_string(i) + "-end" +
                    " HTTP/1.1\r\nHost: x\r\n\r\n" + std::string(pageRequest));
        auto first = client.read();
        auto rest = client.readToEnd();
        if (first && first->status == 200 && (client.sawReset() || (rest && rest->empty()))) {
          faultsClosedQuietly.fetch_add(1);
        }
      });
    }
    for (int i = 0; i < healthy; ++i) {
      threads.emplace_back([&] {
        Client client(server.port());
        for (int r = 0; r < healthyRequests; ++r) {
          if (!client.send(pageRequest)) return;
          auto response = client.read();
          if (!response || response->status != 200) return;
          pagesServed.fetch_add(1);
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_TRUE(servesPage(server.port()));
  }
  log = capture.finish();
  EXPECT_EQ(faultsClosedQuietly.load(), faulting);
  EXPECT_EQ(pagesServed.load(), healthy * healthyRequests);

  // One line per fault, naming the peer and the fault, followed by a trace.
  for (int i = 0; i < faulting; ++i) {
    const std::string fault = "handler fault boom" + std::to_string(i) + "-end";
    std::size_t at = log.find(fault);
    ASSERT_NE(at, std::string::npos) << fault << "\n" << log;
    EXPECT_EQ(log.find(fault, at + 1), std::string::npos) << fault;
    std::size_t lineStart = log.rfind('\n', at);
    lineStart = lineStart == std::string::npos ? 0 : lineStart + 1;
    std::string_view line(log.data() + lineStart, at - lineStart);
    EXPECT_NE(line.find("127.0.0.1:"), std::string_view::npos) << line;
    // Frame: "YYYY/MM/DD HH:MM:SS ".
    ASSERT_GE(line.size(), 20u);
    EXPECT_EQ(line[4], '/');
    EXPECT_EQ(line[10], ' ');
    EXPECT_EQ(line[13], ':');
    std::size_t traceStart = log.find('\n', at);
    ASSERT_NE(traceStart, std::string::npos);
    EXPECT_NE(log.find('\n', traceStart + 1), std::string::npos) << "no trace after the fault";
  }
}

// One attempt to frame a request two ways, followed by a request that must
// only be answered when the first one was read as a whole.
struct SmugglingCase {
  const char* name;
  std::string request;
  std::vector<int> statuses;  // of the first request and the follower together
};

const std::string follower = "GET /?a=1&b=2 HTTP/1.1\r\nHost: x\r\n\r\n";
const std::string formPost =
    "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n";
const std::string chunkedPost = formPost + "Transfer-Encoding: chunked\r\n\r\n";

// The refused framings (framing_cases.hpp), then bodies the chunked decoder
// refuses and bodies framed well.
std::vector<SmugglingCase> makeSmugglingCases() {
  std::vector<SmugglingCase> cases;
  for (const testclient::RefusedFraming& f : testclient::refusedFramings()) {
    cases.push_back({f.name, f.request, {400}});
  }
  const std::vector<SmugglingCase> more = {
      {"same length twice", formPost + "Content-Length: 7, 7\r\n\r\na=1&b=2", {200, 200}},
      // Chunked bodies the decoder refuses: the page shows the error, and the
      // connection ends, so whatever follows is never read as a request.
      {"chunk size not hex", chunkedPost + "zz\r\na=1\r\n0\r\n\r\n", {200}},
      {"chunk size overflowing", chunkedPost + "1000000000000000000\r\na\r\n0\r\n\r\n", {200}},
      {"negative chunk size", chunkedPost + "-1\r\na\r\n0\r\n\r\n", {200}},
      {"chunk data too long", chunkedPost + "3\r\na=1&b=2\r\n0\r\n\r\n", {200}},
      {"chunk without CRLF", chunkedPost + "7\r\na=1&b=20\r\n\r\n", {200}},
      // Well framed: the follower is answered on the same connection.
      {"chunked with extension and trailer",
       chunkedPost + "3;x=\"y\"\r\na=1\r\n4\r\n&b=2\r\n0\r\nT: v\r\n\r\n",
       {200, 200}},
      {"request text inside a body",
       formPost + "Content-Length: " + std::to_string(follower.size()) + "\r\n\r\n" + follower,
       {200, 200}},
  };
  cases.insert(cases.end(), more.begin(), more.end());
  return cases;
}

const std::vector<SmugglingCase> smugglingCases = makeSmugglingCases();

// Sends `bytes` in two writes cut at `cut` (none when 0), ends the sending
// side and returns everything the server sent until its end.
std::string exchange(std::uint16_t port, std::string_view bytes, std::size_t cut) {
  Client client(port);
  if (cut > 0) {
    client.send(bytes.substr(0, cut));
    std::this_thread::sleep_for(200us);
    client.send(bytes.substr(cut));
  } else {
    client.send(bytes);
  }
  client.shutdownWrite();
  auto rest = client.readToEnd();
  return rest ? *rest : client.pending() + "<timed out>";
}

TEST(HostileServer, SmugglingAttemptsSplitAtEveryByte) {
  TestServer server(testclient::calcRouter());
  ASSERT_EQ(server.failure(), "");
  for (const SmugglingCase& c : smugglingCases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = c.request + follower;
    const std::string whole = withoutDates(exchange(server.port(), bytes, 0));
    ASSERT_EQ(statusCodes(whole), c.statuses) << whole;
    if (c.statuses.front() == 400) {
      EXPECT_TRUE(
          whole.starts_with("HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\n"
                            "Connection: close\r\n\r\n400 Bad Request"))
          << whole;
    }
    // Every cut gives the very same answers, byte for byte but the dates.
    for (std::size_t cut = 1; cut < bytes.size(); ++cut) {
      const std::string split = withoutDates(exchange(server.port(), bytes, cut));
      ASSERT_EQ(split, whole) << "cut after " << cut << " bytes";
    }
  }
}

TEST(HostileServer, SmugglingAttemptsInOnePipeline) {
  TestServer server(testclient::calcRouter());
  ASSERT_EQ(server.failure(), "");
  // Each attempt behind two good requests on one connection: the good ones
  // are answered, the attempt ends the connection as it does alone.
  for (const SmugglingCase& c : smugglingCases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = follower + follower + c.request + follower;
    std::vector<int> expected = {200, 200};
    expected.insert(expected.end(), c.statuses.begin(), c.statuses.end());
    EXPECT_EQ(statusCodes(exchange(server.port(), bytes, 0)), expected);
  }
}

}  // namespace
