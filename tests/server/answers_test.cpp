// SPDX-License-Identifier: Apache-2.0
// The server's own answers around the page handler: routing, redirects, the
// fixed 400 and 431 answers, expectations, unread bodies and request framing
// that could be read two ways.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/server/framing_cases.hpp"
#include "tests/server/raw_client.hpp"
#include "tests/server/test_server.hpp"

namespace {

using namespace std::chrono_literals;
using testclient::barePageBytes;
using testclient::Client;
using testclient::Clock;
using testclient::Response;
using testclient::TestServer;

// Sends raw request bytes to a TestServer running the calculator's router and checks both the
// answer and what happens to the connection afterwards. AnswerCase rows from routingCases and
// refusedCases feed one parameterized test, and the refused rows are used again behind a good
// request in one pipeline. Tests that need several steps, such as waiting for an interim answer
// before sending a body, drive a Client by hand. A check usually ends in expectAfter, which must
// run once the answer has been read whole, because it counts leftover bytes as an error. Loops
// open a new Client per case, so a closed connection cannot affect the next one.
const std::string bad400 =
    "HTTP/1.1 400 Bad Request\r\n"
    "Content-Type: text/plain\r\n"
    "Connection: close\r\n"
    "\r\n"
    "400 Bad Request";
// There is no Content-Length here, so the end of the connection marks the end of the body. The
// text is compared byte for byte, header order included.
const std::string answer431 =
    "HTTP/1.1 431 Request Header Fields Too Large\r\n"
    "Content-Type: text/plain\r\n"
    "Connection: close\r\n"
    "\r\n"
    "431 Request Header Fields Too Large";
// The sum is 1,052,672 bytes, counted from the first byte of the request line through the blank
// line that ends the head.
constexpr std::size_t headLimit = 1'048'576 + 4'096;

// What becomes of the connection after the answer.
enum class After {
  staysOpen,  // a next request is served
  closesNow,  // EOF, and the socket is gone at once
  // Closing a TCP socket that still has unread input can reset the connection and destroy an
  // answer the peer has not read yet. The cases marked with this value send input that reaches or
  // passes a size limit.
  pauses,     // EOF at once, the socket closed about 500 ms later
};

// GoogleTest builds a new fixture for each test, so each one, and each row of the table, talks to
// its own server.
class AnswersTest : public testing::Test {
 protected:
  AnswersTest() : server_(testclient::calcRouter()) {}
  // The start is checked here because ASSERT macros return from the function and cannot be used in
  // a constructor. A failure in SetUp also keeps the test body from running against a server that
  // did not start.
  void SetUp() override { ASSERT_EQ(server_.failure(), ""); }
  std::uint16_t port() const { return server_.port(); }

  TestServer server_;
};

// Checks the connection once an answer has been read. The ASSERT macros return only from this
// helper, so a caller carries on after a failure here.
void expectAfter(Client& client, After after) {
  if (after == After::staysOpen) {
    // A second request on the same connection also shows that the first one was consumed exactly:
    // body bytes left behind would be taken for the start of this request line.
    ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
    std::optional<Response> next = client.read();
    ASSERT_TRUE(next) << "no answer to a next request";
    EXPECT_EQ(next->status, 200);
    EXPECT_EQ(next->body.size(), barePageBytes);
    return;
  }
  // An empty optional means that no end of stream came within three seconds; an empty string means
  // that it came with nothing before it.
  std::optional<std::string> rest = client.readToEnd(3s);
  ASSERT_TRUE(rest) << "the connection stayed open";
  EXPECT_EQ(*rest, "") << "bytes after the answer";
  // End of stream only shows that the server finished sending. Its socket may still exist, and the
  // time until a reset tells an immediate close from a delayed one.
  std::optional<Clock::duration> closed = client.timeUntilReset(3s);
  ASSERT_TRUE(closed) << "the socket was never closed";
  // The bounds of the two closing modes do not overlap: a close after 320 ms fails both, so a row
  // with the wrong mode cannot pass by being slightly slow or early.
  if (after == After::closesNow) {
    EXPECT_LT(*closed, 300ms);
  } else {
    EXPECT_GE(*closed, 350ms);
    EXPECT_LE(*closed, 1500ms);
  }
}

// A request and the answer it must get. `exact` holds the whole answer when
// it is fixed; otherwise the status line, header fields and body are checked.
struct AnswerCase {
  // Only the pointer is kept, so it must refer to text that outlives the table, such as a literal.
  // It also becomes part of the test's name.
  const char* name = "";
  std::string request{};
  // When this is not empty, the checks of status line, headers, body and size are skipped; only
  // `after` still applies.
  std::string exact{};
  std::string statusLine{};
  std::vector<std::pair<std::string, std::string>> headers{};  // value "-": absent
  // Unset means the body is not checked, while an empty string demands an empty body.
  std::optional<std::string> body{};
  // A negative size means no check. It serves rows where the length matters but spelling out the
  // whole page would not help.
  long bodySize = -1;
  After after = After::staysOpen;
  // Set for HEAD requests: their answer may announce 603 bytes yet carries none, and a reader not
  // told so would wait for a body.
  bool head = false;
};

// The fixture supplies the server and WithParamInterface the row, so the one test body below runs
// once per AnswerCase of every suite instantiated from it.
class AnswerTableTest : public AnswersTest, public testing::WithParamInterface<AnswerCase> {};

TEST_P(AnswerTableTest, AnswersAsFixed) {
  const AnswerCase& c = GetParam();
  Client client(port());
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.send(c.request));
  if (!c.exact.empty()) {
    // Reads exactly as many bytes as expected. Surplus bytes are not noticed here but in
    // expectAfter, which wants nothing before the end of stream.
    std::optional<std::string> bytes = client.readBytes(c.exact.size());
    ASSERT_TRUE(bytes) << "short answer: " << client.pending();
    EXPECT_EQ(*bytes, c.exact);
  } else {
    std::optional<Response> response = client.read(c.head);
    ASSERT_TRUE(response) << "no whole answer: " << client.pending();
    EXPECT_EQ(response->statusLine, c.statusLine);
    for (const auto& [name, value] : c.headers) {
      if (value == "-") {
        EXPECT_FALSE(response->header(name)) << name << " in\n" << response->head;
      } else {
        // The placeholder makes a missing header fail as a readable mismatch rather than by access
        // to an empty optional.
        EXPECT_EQ(response->header(name).value_or("(absent)"), value) << name;
      }
    }
    if (c.body) {
      EXPECT_EQ(response->body, *c.body);
    }
    // The sign is tested before the cast, since -1 as size_t would become a huge expected size.
    if (c.bodySize >= 0) {
      EXPECT_EQ(response->body.size(), static_cast<std::size_t>(c.bodySize));
    }
  }
  expectAfter(client, c.after);
}

// Builds a whole request head. Each line in `fields` must bring its own CRLF, as the last one
// added here is the blank line: "GET / HTTP/1.1" with "X: 1\r\n" gives the request line, Host, X
// and the end of the head. Callers append a body after the result.
std::string withHost(std::string_view requestLine, std::string_view fields = "") {
  return std::string(requestLine) + "\r\nHost: h\r\n" + std::string(fields) + "\r\n";
}

// Rows for requests that parse. Unclean paths are redirected, except for CONNECT, which gets the
// page for /a//b. A body sent with OPTIONS * is dropped up to 4096 bytes and the connection kept;
// with 4097 the answer is the same but the connection closes after a pause. Designated
// initializers must follow the member order of AnswerCase.
std::vector<AnswerCase> routingCases() {
  const std::string html = "text/html; charset=utf-8";
  return {
      {.name = "RootPage",
       .request = withHost("GET / HTTP/1.1"),
       .statusLine = "HTTP/1.1 200 OK",
       .headers = {{"Content-Type", html}, {"Content-Length", "603"}},
       .bodySize = 603},
      {.name = "HeadOfThePage",
       .request = withHost("HEAD / HTTP/1.1"),
       .statusLine = "HTTP/1.1 200 OK",
       .headers = {{"Content-Type", html}, {"Content-Length", "603"}},
       .body = "",
       .head = true},
      {.name = "FaviconIsThePage",
       .request = withHost("GET /favicon.ico HTTP/1.1"),
       .statusLine = "HTTP/1.1 200 OK",
       .bodySize = 603},
      {.name = "NestedDirectoryIsThePage",
       .request = withHost("GET /x/y/ HTTP/1.1"),
       .statusLine = "HTTP/1.1 200 OK",
       .bodySize = 603},
      {.name = "PostAnywhereIsThePage",
       .request = withHost("POST /anything HTTP/1.1", "Content-Length: 0\r\n"),
       .statusLine = "HTTP/1.1 200 OK",
       .bodySize = 603},
      {.name = "Http10WithoutHost",
       .request = "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       .statusLine = "HTTP/1.1 200 OK",
       .headers = {{"Connection", "keep-alive"}},
       .bodySize = 603},
      {.name = "OptionsStar",
       .request = withHost("OPTIONS * HTTP/1.1"),
       .statusLine = "HTTP/1.1 200 OK",
       .headers = {{"Content-Length", "0"}, {"Connection", "-"}},
       .body = ""},
      {.name = "OptionsStarBodyDiscarded",
       .request =
           withHost("OPTIONS * HTTP/1.1", "Content-Length: 4096\r\n") + std::string(4096, 'o'),
       .statusLine = "HTTP/1.1 200 OK",
       .headers = {{"Content-Length", "0"}, {"Connection", "-"}},
       .body = ""},
      {.name = "OptionsStarChunkedBodyDiscarded",
       .request = withHost("OPTIONS * HTTP/1.1", "Transfer-Encoding: chunked\r\n") +
                  "5\r\nhello\r\n0\r\n\r\n",
       .statusLine = "HTTP/1.1 200 OK",
       .headers = {{"Content-Length", "0"}, {"Connection", "-"}},
       .body = ""},
      {.name = "OptionsStarLongBody",
       .request =
           withHost("OPTIONS * HTTP/1.1", "Content-Length: 4097\r\n") + std::string(4097, 'o'),
       .statusLine = "HTTP/1.1 200 OK",
       .headers = {{"Content-Length", "0"}, {"Connection", "close"}},
       .body = "",
       .after = After::pauses},
      {.name = "GetStar",
       .request = withHost("GET * HTTP/1.1"),
       .statusLine = "HTTP/1.1 400 Bad Request",
       .headers = {{"Connection", "close"}},
       .body = "",
       .after = After::closesNow},
      {.name = "RedirectWithQuery",
       .request = withHost("GET //a?x=1&y=2 HTTP/1.1"),
       .statusLine = "HTTP/1.1 301 Moved Permanently",
       .headers = {{"Location", "/a?x=1&y=2"}, {"Content-Type", html}},
       .body = "<a href=\"/a?x=1&amp;y=2\">Moved Permanently</a>.\n\n"},
      {.name = "RedirectDotSegments",
       .request = withHost("GET /a/./b/ HTTP/1.1"),
       .statusLine = "HTTP/1.1 301 Moved Permanently",
       .headers = {{"Location", "/a/b/"}},
       .body = "<a href=\"/a/b/\">Moved Permanently</a>.\n\n"},
      {.name = "RedirectAboveRoot",
       .request = withHost("GET /.. HTTP/1.1"),
       .statusLine = "HTTP/1.1 301 Moved Permanently",
       .headers = {{"Location", "/"}}},
      {.name = "RedirectEscapesThePath",
       .request = withHost("GET //a%20b HTTP/1.1"),
       .statusLine = "HTTP/1.1 301 Moved Permanently",
       .headers = {{"Location", "/a%20b"}}},
      {.name = "HeadRedirect",
       .request = withHost("HEAD /a/../ HTTP/1.1"),
       .statusLine = "HTTP/1.1 301 Moved Permanently",
       .headers = {{"Location", "/"}},
       .body = "",
       .head = true},
      {.name = "PostRedirectRunsNoHandler",
       .request = withHost("POST /./ HTTP/1.1",
                           "Content-Type: application/x-www-form-urlencoded\r\n"
                           "Content-Length: 7\r\n") +
                  "a=1&b=2",
       .statusLine = "HTTP/1.1 301 Moved Permanently",
       .headers = {{"Location", "/"}, {"Content-Type", "-"}},
       .body = ""},
      {.name = "AbsoluteFormKeepsSchemeAndHost",
       .request = withHost("GET http://h/a//b HTTP/1.1"),
       .statusLine = "HTTP/1.1 301 Moved Permanently",
       .headers = {{"Location", "http://h/a/b"}}},
      {.name = "ConnectToHostAndPort",
       .request = "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n",
       .statusLine = "HTTP/1.1 404 Not Found",
       .headers = {{"Content-Type", "text/plain; charset=utf-8"},
                   {"X-Content-Type-Options", "nosniff"}},
       .body = "404 page not found\n"},
      {.name = "ConnectUncleanPathIsThePage",
       .request = withHost("CONNECT /a//b HTTP/1.1"),
       .statusLine = "HTTP/1.1 200 OK",
       .bodySize = 603},
      {.name = "ExpectationFailed",
       .request = withHost("GET / HTTP/1.1", "Expect: 200-ok\r\n"),
       .statusLine = "HTTP/1.1 417 Expectation Failed",
       .headers = {{"Connection", "close"}},
       .body = "",
       .after = After::closesNow},
      {.name = "ContinueInAnyCaseAccepted",
       .request = withHost("GET / HTTP/1.1", "Expect: 100-Continue\r\n"),
       .statusLine = "HTTP/1.1 200 OK",
       .bodySize = 603},
      {.name = "ContinueAmongTokensAccepted",
       .request = withHost("GET / HTTP/1.1", "Expect: foo, 100-continue\r\n"),
       .statusLine = "HTTP/1.1 200 OK",
       .bodySize = 603},
      {.name = "ContinuePrefixIsNoToken",
       .request = withHost("GET / HTTP/1.1", "Expect: 100-continued\r\n"),
       .statusLine = "HTTP/1.1 417 Expectation Failed",
       .after = After::closesNow},
  };
}

INSTANTIATE_TEST_SUITE_P(Routing, AnswerTableTest, testing::ValuesIn(routingCases()),
                         [](const testing::TestParamInfo<AnswerCase>& param) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names, and they must be unique within one instantiation.
                           return std::string(param.param.name);
                         });

// Builds a row for a request that must get a 400 and an immediate close. An empty reason leaves
// the fixed text as it is.
AnswerCase refused(const char* name, std::string request, std::string_view reason = "") {
  std::string exact = bad400;
  // The body stands last in bad400, so appending extends it: "invalid header name" gives the body
  // "400 Bad Request: invalid header name". No length field has to change with it.
  if (!reason.empty()) exact.append(": ").append(reason);
  return {.name = name, .request = std::move(request), .exact = exact, .after = After::closesNow};
}

// Several rows carry two faults at once to pin which one is reported: a missing Host wins over a
// bad field name, too many Hosts over a malformed one, and a malformed Host over a bad name. Rows
// without a reason expect the bare text, as for a broken request line or a field without a colon.
std::vector<AnswerCase> refusedCases() {
  std::vector<AnswerCase> cases = {
      refused("NoHost", "GET / HTTP/1.1\r\n\r\n", "missing required Host header"),
      refused("TwoHosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "too many Host headers"),
      refused("MalformedHost", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", "malformed Host header"),
      refused("InvalidHeaderName", withHost("GET / HTTP/1.1", "X(y): 1\r\n"),
              "invalid header name"),
      refused("InvalidHeaderValue", withHost("GET / HTTP/1.1", "X: a\x01z\r\n"),
              "invalid header value"),
      // The reasons are tried in a fixed order.
      refused("NoHostBeforeBadName", "GET / HTTP/1.1\r\nX(y): 1\r\n\r\n",
              "missing required Host header"),
      refused("TwoHostsBeforeMalformedHost", "GET / HTTP/1.1\r\nHost: a b\r\nHost: c\r\n\r\n",
              "too many Host headers"),
      refused("MalformedHostBeforeBadName", "GET / HTTP/1.1\r\nX(y): 1\r\nHost: a b\r\n\r\n",
              "malformed Host header"),
      refused("NoRequestVersion", "GET /\r\nHost: h\r\n\r\n"),
      refused("BadVersion", "GET / HTTP/x.1\r\nHost: h\r\n\r\n"),
      refused("TargetWithoutSlash", "GET abc HTTP/1.1\r\nHost: h\r\n\r\n"),
      refused("LineWithoutColon", "GET / HTTP/1.1\r\nHost: h\r\nNoColon\r\n\r\n"),
  };
  // Framing that two readers could take apart differently, and heads they
  // could read two ways.
  for (const testclient::RefusedFraming& f : testclient::refusedFramings()) {
    // These join the same table, so their names must also differ from those listed above.
    cases.push_back(refused(f.name, f.request, f.reason));
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Refused, AnswerTableTest, testing::ValuesIn(refusedCases()),
                         [](const testing::TestParamInfo<AnswerCase>& param) {
                           return std::string(param.param.name);
                         });

// A refusal must not damage the answer to the request before it, nor may anything follow the
// refusal, even though both requests arrive in one write.
TEST_F(AnswersTest, RefusedRequestAfterAGoodOneInOnePipeline) {
  for (const AnswerCase& c : refusedCases()) {
    SCOPED_TRACE(c.name);
    Client client(port());
    ASSERT_TRUE(client.send(withHost("GET /?a=1 HTTP/1.1") + c.request));
    std::optional<Response> good = client.read();
    ASSERT_TRUE(good);
    EXPECT_EQ(good->status, 200);
    // Reading to the end rather than by length catches extra bytes after the 400 as well as a
    // connection left open.
    std::optional<std::string> rest = client.readToEnd(3s);
    ASSERT_TRUE(rest);
    EXPECT_EQ(*rest, c.exact);
  }
}

// The parser must reach the same verdict wherever the input is cut, including inside a CRLF or
// between the two line ends that finish the head.
TEST_F(AnswersTest, RequestsSplitAtEveryByte) {
  struct SplitCase {
    std::string request;
    std::string answerStart;
  };
  const SplitCase cases[] = {
      {withHost("GET /?a=1&b=2 HTTP/1.1"), "HTTP/1.1 200 OK\r\n"},
      {withHost("POST / HTTP/1.1", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n"), bad400},
      {withHost("GET / HTTP/1.1", "X: a\r\n b\r\n"), bad400},
  };
  for (const SplitCase& c : cases) {
    // Both parts are never empty. The first request is 35 bytes long, so it is cut at 1 to 34,
    // each time on a new connection.
    for (std::size_t at = 1; at < c.request.size(); ++at) {
      SCOPED_TRACE(testing::Message() << c.request << " split at " << at);
      Client client(port());
      ASSERT_TRUE(client.send(c.request.substr(0, at)));
      // The pause gives the server a chance to read the first part by itself; without it both
      // parts could easily arrive together and the cut would go untested.
      std::this_thread::sleep_for(1ms);
      ASSERT_TRUE(client.send(c.request.substr(at)));
      // Only the beginning is compared, so a reason after the fixed 400 text would not be noticed
      // here.
      std::optional<std::string> start = client.readBytes(c.answerStart.size());
      ASSERT_TRUE(start);
      EXPECT_EQ(*start, c.answerStart);
    }
  }
}

TEST_F(AnswersTest, HeadLimitIsInclusive) {
  // A head that ends on its last allowed byte is served.
  const std::string start = "GET / HTTP/1.1\r\nHost: h\r\nX-Pad: ";
  // The 4 stands for the closing CRLF pair. With a 32-byte start, the padding is 1,052,672 - 32 -
  // 4 = 1,052,636 bytes.
  std::string head = start + std::string(headLimit - start.size() - 4, 'p') + "\r\n\r\n";
  ASSERT_EQ(head.size(), headLimit);
  {
    Client client(port());
    ASSERT_TRUE(client.send(head));
    std::optional<Response> response = client.read();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
  }
  // One byte more is too large.
  head.insert(start.size(), "p");
  // The extra byte went into the padding, so this head is still well formed and its size of
  // 1,052,673 is the only reason to refuse it.
  Client client(port());
  ASSERT_TRUE(client.send(head));
  std::optional<std::string> answer = client.readBytes(answer431.size());
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, answer431);
}

TEST_F(AnswersTest, HeadThatNeverEndsGets431AndAPausedClose) {
  // Guards the expected text itself: an accidental edit to the constant that changes its length
  // fails here.
  ASSERT_EQ(answer431.size(), 128u);
  Client client(port());
  ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: h\r\nX-Pad: "));
  // Together with the 32 bytes already sent this passes the limit, and no blank line ever comes.
  // The server has to answer on the byte count alone.
  ASSERT_TRUE(client.send(std::string(headLimit, 'p')));
  std::optional<std::string> answer = client.readBytes(answer431.size());
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, answer431);
  expectAfter(client, After::pauses);
}

// The client holds the body back until the interim answer is there. A server that waited for the
// body first would leave both sides waiting, and the read below would fail.
TEST_F(AnswersTest, ContinueIsSentBeforeTheFormBodyIsRead) {
  Client client(port());
  ASSERT_TRUE(client.send(withHost("POST / HTTP/1.1",
                                   "Content-Type: application/x-www-form-urlencoded\r\n"
                                   "Content-Length: 7\r\nExpect: 100-continue\r\n")));
  const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
  std::optional<std::string> got = client.readBytes(interim.size());
  ASSERT_TRUE(got) << "no interim answer before the body";
  EXPECT_EQ(*got, interim);
  ASSERT_TRUE(client.send("a=6&b=3"));
  std::optional<Response> page = client.read();
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("<td>Деление (a/b)</td><td>2.000000</td>"), std::string::npos);
  // The interim answer and the final page must leave the connection in step for another request.
  expectAfter(client, After::staysOpen);
}

TEST_F(AnswersTest, ContinueIsSentBeforeAnOptionsBodyIsDropped) {
  // OPTIONS * reads its body to drop it: that read asks for the body too,
  // whatever its framing.
  struct Framed {
    const char* name;
    std::string framing;
    std::string body;
  };
  const Framed cases[] = {
      {"Length", "Content-Length: 5\r\n", "hello"},
      {"Chunked", "Transfer-Encoding: chunked\r\n", "5\r\nhello\r\n0\r\n\r\n"},
  };
  const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
  // The five body bytes are the same in both cases; the chunked form adds its size line and the
  // closing zero chunk.
  for (const Framed& c : cases) {
    Client client(port());
    ASSERT_TRUE(
        client.send(withHost("OPTIONS * HTTP/1.1", c.framing + "Expect: 100-continue\r\n")));
    std::optional<std::string> got = client.readBytes(interim.size());
    ASSERT_TRUE(got) << c.name << ": no interim answer before the body";
    EXPECT_EQ(*got, interim) << c.name;
    ASSERT_TRUE(client.send(c.body));
    std::optional<Response> answer = client.read();
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(answer->status, 200) << c.name;
    expectAfter(client, After::staysOpen);
  }
}

// A text/plain body is not decoded as a form, so nothing asks for it. The first bytes to arrive
// must therefore be the final 200, not a 100.
TEST_F(AnswersTest, ContinueNotSentForABodyTheFormLeavesUnread) {
  Client client(port());
  ASSERT_TRUE(client.send(
      withHost("POST / HTTP/1.1",
               "Content-Type: text/plain\r\nContent-Length: 10\r\nExpect: 100-continue\r\n")));
  std::optional<Response> page = client.read();
  ASSERT_TRUE(page);
  EXPECT_EQ(page->statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(page->body.size(), barePageBytes);
  // The ten announced bytes were never sent. On a kept connection the server could not tell
  // whether the next bytes were that body or a new request.
  EXPECT_EQ(page->header("Connection"), "close");
  expectAfter(client, After::closesNow);
}

TEST_F(AnswersTest, UnreadBodiesAreSettledByTheirSize) {
  struct UnreadCase {
    const char* name;
    std::size_t size;
    std::string_view fields;
    std::optional<std::string> connection;
    After after;
  };
  // The limit is 262144 bytes and, for an announced length, already too much: 262143 bytes are
  // dropped and the connection is kept, one more closes it. In the last row the client itself asks
  // for the close, and its small body leads to no pause.
  const UnreadCase cases[] = {
      {"Small", 1000, "", std::nullopt, After::staysOpen},
      {"BelowLimit", 262143, "", std::nullopt, After::staysOpen},
      {"AtLimit", 262144, "", "close", After::pauses},
      {"Large", 300000, "", "close", After::pauses},
      {"CloseAsked", 1000, "Connection: close\r\n", "close", After::closesNow},
  };
  for (const UnreadCase& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port());
    std::string fields = "Content-Type: text/plain\r\nContent-Length: " + std::to_string(c.size) +
                         "\r\n" + std::string(c.fields);
    ASSERT_TRUE(client.send(withHost("POST / HTTP/1.1", fields)));
    ASSERT_TRUE(client.send(std::string(c.size, 'b')));
    std::optional<Response> page = client.read();
    ASSERT_TRUE(page);
    EXPECT_EQ(page->body.size(), barePageBytes);
    // Compares two optionals, so std::nullopt requires the header to be absent.
    EXPECT_EQ(page->header("Connection"), c.connection);
    expectAfter(client, c.after);
  }
}

TEST_F(AnswersTest, AnswersBeforeAnUnreadBodyGoOutWhileItIsDropped) {
  // The first answer goes out while the rest of the second request's unread
  // body is awaited; the second answer, built before that, follows whole.
  Client client(port());
  // The second request announces ten body bytes but brings five, so the server has to wait in the
  // middle of dropping them. Its operands stand in the query because the text/plain body is not
  // read as a form.
  ASSERT_TRUE(
      client.send("GET /?a=1&b=2 HTTP/1.1\r\nHost: h\r\n\r\n"
                  "POST /?a=3&b=4 HTTP/1.1\r\nHost: h\r\nContent-Type: text/plain\r\n"
                  "Content-Length: 10\r\n\r\n12345"));
  std::optional<Response> first = client.read();
  ASSERT_TRUE(first);
  EXPECT_NE(first->body.find("<td>Сложение (a+b)</td><td>3.000000</td>"), std::string::npos);
  // Sent only after the first answer was read. If that answer were held until the second body was
  // complete, the read above would have failed.
  ASSERT_TRUE(client.send("67890"));
  std::optional<Response> second = client.read();
  ASSERT_TRUE(second);
  EXPECT_NE(second->body.find("<td>Сложение (a+b)</td><td>7.000000</td>"), std::string::npos);
  expectAfter(client, After::staysOpen);
}

TEST_F(AnswersTest, UnreadChunkedBodyIsDiscardedUpToTheLimit) {
  // A chunked body has no announced length: it is read and dropped, and one
  // that runs past the limit closes the connection.
  std::string fields = "Content-Type: text/plain\r\nTransfer-Encoding: chunked\r\n";
  {
    Client client(port());
    // The chunk size is hexadecimal: 3e8 is 1000, well below the limit.
    ASSERT_TRUE(client.send(withHost("POST / HTTP/1.1", fields) + "3e8\r\n" +
                            std::string(1000, 'c') + "\r\n0\r\n\r\n"));
    std::optional<Response> page = client.read();
    ASSERT_TRUE(page);
    EXPECT_FALSE(page->header("Connection"));
    expectAfter(client, After::staysOpen);
  }
  Client client(port());
  // The first chunk holds 0x40000 = 262144 bytes and the second adds one, for a total of 262145.
  // The limit has to count across chunks, as the last one is tiny by itself.
  ASSERT_TRUE(client.send(withHost("POST / HTTP/1.1", fields) + "40000\r\n" +
                          std::string(0x40000, 'c') + "\r\n1\r\nc\r\n0\r\n\r\n"));
  std::optional<Response> page = client.read();
  ASSERT_TRUE(page);
  EXPECT_EQ(page->header("Connection"), "close");
  expectAfter(client, After::pauses);
}

}  // namespace
