// SPDX-License-Identifier: Apache-2.0
// The decisions taken for one request, from its head alone: route, body,
// interim answer, connection fields, and what becomes of an unread rest.
#include "http/request/request_plan.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "http/head/request_head.hpp"
#include "http/request/request_form.hpp"

namespace http {
namespace {

// Turns the text of a request head into a plan and checks every decision in it, without a
// connection or a running handler. PlanTest parses the text and calls planRequest against its own
// router. The table runs through the parameterized test, and the later tests reuse the fixture to
// pass a plan on to settleRest, which judges an unread body, or to writeOwnAnswer, which answers
// without a handler. Defaults in the table are expectations too: a case that names no interim,
// close or error asserts there is none.
struct PlanCase {
  const char* name;
  std::string head;  // request line and fields, without the blank line
  Route route;
  bool readsForm = false;  // the form reads the body
  // Compared as exact text. In the table only the PUT sets it: its parameters a and A count as the
  // same name, so the content type is malformed, yet the route stays the handler's.
  std::string_view formError = {};
  BodyUse body = BodyUse::none;
  std::uint64_t bodyLimit = 0;
  bool interim = false;
  bool close = false;
  bool keepAlive10 = false;
  // Left empty, the status goes unchecked, as for MissingHost, whose case pins only the route and
  // the refusal text.
  std::optional<Status> status = std::nullopt;
  std::string_view refusal = {};
};

class PlanTest : public ::testing::TestWithParam<PlanCase> {
 protected:
  PlanTest() {
    // The only path registered. The handler is empty because planning merely selects it and no
    // test here calls it.
    router_.handle("/", [](ResponseWriter&, Request&) {});
  }
  // Leaves the parsed head in head_, so a caller can hand the same head to writeOwnAnswer
  // afterwards; the next call overwrites it.
  Plan plan(const std::string& text) {
    // The cases end without a line break: the first CRLF ends the last field and the second is the
    // blank line that closes the head.
    bytes_ = text + "\r\n\r\n";
    // EXPECT rather than ASSERT, because the fatal form returns without a value and does not
    // compile in a function that returns a Plan.
    EXPECT_EQ(parseRequestHead(bytes_, head_).status, HeadStatus::complete) << text;
    return planRequest(head_, router_);
  }

  Router router_;
  std::string bytes_;
  RequestHead head_;
};

TEST_P(PlanTest, DecidesOnce) {
  const PlanCase& c = GetParam();
  const Plan p = plan(c.head);
  EXPECT_EQ(p.route, c.route);
  EXPECT_EQ(p.formBody.reads, c.readsForm);
  EXPECT_EQ(p.formBody.error, c.formError);
  EXPECT_EQ(p.body, c.body);
  EXPECT_EQ(p.bodyLimit, c.bodyLimit);
  EXPECT_EQ(p.interim, c.interim);
  EXPECT_EQ(p.response.close, c.close);
  EXPECT_EQ(p.response.keepAlive10, c.keepAlive10);
  if (c.status) {
    EXPECT_EQ(p.response.status, *c.status);
  }
  EXPECT_EQ(p.refusal, c.refusal);
  // Holds both ways: a handler route must carry a handler, and a redirect, refusal or other route
  // must carry none.
  EXPECT_EQ(p.handler != nullptr, c.route == Route::handler);
}

// Starts with a CRLF and ends without one, so it can follow any head directly and plan() still
// adds the right ending.
const std::string form = "\r\nContent-Type: application/x-www-form-urlencoded";

// Neighbouring cases differ in one deciding point. The form type makes a POST read its body, but
// not a GET. Expect: 100-continue yields an interim answer only where a body will be read, so not
// without a body, nor over HTTP/1.0. OPTIONS drops its body, unless the client asked to close,
// when reading it would gain nothing. Initializers must keep the member order of PlanCase, and
// names must be unique and alphanumeric for the test runner.
INSTANTIATE_TEST_SUITE_P(
    Routes, PlanTest,
    ::testing::Values(
        PlanCase{.name = "Page", .head = "GET /?a=1 HTTP/1.1\r\nHost: h", .route = Route::handler},
        PlanCase{.name = "FormBody",
                 .head = "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 7" + form,
                 .route = Route::handler,
                 .readsForm = true,
                 .body = BodyUse::forHandler,
                 .bodyLimit = maxFormBodyBytes + 1},
        PlanCase{.name = "FormWithoutBody",
                 .head = "POST / HTTP/1.1\r\nHost: h" + form,
                 .route = Route::handler,
                 .readsForm = true},
        PlanCase{.name = "BodyTheFormLeaves",
                 .head = "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 7",
                 .route = Route::handler},
        PlanCase{.name = "FormOfAGet",
                 .head = "GET / HTTP/1.1\r\nHost: h\r\nContent-Length: 7" + form,
                 .route = Route::handler},
        PlanCase{.name = "MalformedContentType",
                 .head = "PUT / HTTP/1.1\r\nHost: h\r\nContent-Length: 7\r\n"
                         "Content-Type: text/plain; a=1; A=2",
                 .route = Route::handler,
                 .formError = "mime: duplicate parameter name"},
        PlanCase{.name = "ContinueForABody",
                 .head = "POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\n"
                         "Transfer-Encoding: chunked" +
                         form,
                 .route = Route::handler,
                 .readsForm = true,
                 .body = BodyUse::forHandler,
                 .bodyLimit = maxFormBodyBytes + 1,
                 .interim = true},
        PlanCase{.name = "ContinueWithoutBody",
                 .head = "GET / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue",
                 .route = Route::handler},
        PlanCase{.name = "ContinueOver10",
                 .head = "POST / HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 3",
                 .route = Route::handler,
                 .close = true},
        PlanCase{.name = "OtherExpectation",
                 .head = "GET / HTTP/1.1\r\nHost: h\r\nExpect: 200-ok",
                 .route = Route::expectationFailed,
                 .close = true,
                 .status = Status::expectationFailed},
        PlanCase{.name = "OptionsWithBody",
                 .head = "OPTIONS * HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n"
                         "Expect: 100-continue",
                 .route = Route::options,
                 .body = BodyUse::drop,
                 .bodyLimit = optionsBodyLimit + 1,
                 .interim = true},
        PlanCase{.name = "OptionsAskedToClose",
                 .head = "OPTIONS * HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n"
                         "Connection: close",
                 .route = Route::options,
                 .close = true},
        PlanCase{.name = "AsteriskOtherMethod",
                 .head = "GET * HTTP/1.1\r\nHost: h",
                 .route = Route::asterisk,
                 .close = true,
                 .status = Status::badRequest},
        PlanCase{.name = "AsteriskOver10KeepAlive",
                 .head = "GET * HTTP/1.0\r\nConnection: keep-alive",
                 .route = Route::asterisk,
                 .keepAlive10 = true,
                 .status = Status::badRequest},
        PlanCase{.name = "Redirect",
                 .head = "GET /a/../b HTTP/1.1\r\nHost: h",
                 .route = Route::redirect},
        PlanCase{.name = "ConnectIsNotCleaned",
                 .head = "CONNECT h:443 HTTP/1.1\r\nHost: h",
                 .route = Route::notFound},
        PlanCase{.name = "MissingHost",
                 .head = "GET / HTTP/1.1",
                 .route = Route::refused,
                 .refusal = "missing required Host header"},
        PlanCase{.name = "LengthAndChunked",
                 .head = "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n"
                         "Transfer-Encoding: chunked",
                 .route = Route::badFraming},
        PlanCase{.name = "Http10Closes",
                 .head = "GET / HTTP/1.0",
                 .route = Route::handler,
                 .close = true}),
    [](const ::testing::TestParamInfo<PlanCase>& param) { return std::string(param.param.name); });

// Uses the parameterized fixture without a parameter, so GetParam must not be called here.
TEST_F(PlanTest, UnreadRestsAreSettledBySize) {
  struct Case {
    std::string head;
    std::size_t read;  // body bytes read before the answer
    bool drop;
    After after;
  };
  // What counts is the size still unread, and it must stay below 262144. A length of 262143 is
  // dropped and the connection kept, while 262144 is not read at all. With 262200 announced and
  // 100 read, 262100 remain, which is dropped again. A chunked body has no known size, so dropping
  // is tried. After an unanswered Expect the client may never send its body, so the connection
  // closes.
  const Case cases[] = {
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1000", 0, true, After::keep},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 262143", 0, true, After::keep},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 262144", 0, false, After::closeAfterPause},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 262200", 100, true, After::keep},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked", 0, true, After::keep},
      {"POST / HTTP/1.1\r\nHost: h\r\nConnection: close\r\nContent-Length: 9", 0, false,
       After::close},
      {"POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 9", 0, false,
       After::close},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 9", 9, false, After::keep},
  };
  for (const Case& c : cases) {
    const Plan p = plan(c.head);
    // A new reader for each case, so bytes read in one do not count in the next.
    BodyReader body(p.framing, p.interim);
    // Plain filler suits bodies with a length. The chunked case must read 0 bytes, since x is no
    // chunk size.
    const std::string bytes(c.read, 'x');
    body.feed(bytes, nullptr);
    const Settle settle = settleRest(p, body);
    EXPECT_EQ(settle.drop, c.drop) << c.head << " after " << c.read;
    EXPECT_EQ(settle.after, c.after) << c.head << " after " << c.read;
  }
}

// The second step, once dropping has ended: only a body read to its end keeps the connection.
TEST(AfterDrop, TheLimitPausesAFailureCloses) {
  EXPECT_EQ(afterDrop(BodyReader::Status::done, false), After::keep);
  EXPECT_EQ(afterDrop(BodyReader::Status::limit, false), After::closeAfterPause);
  EXPECT_EQ(afterDrop(BodyReader::Status::bad, true), After::close);
  EXPECT_EQ(afterDrop(BodyReader::Status::needMore, true), After::close);
}

TEST_F(PlanTest, OwnAnswersForRedirectsAndMissingPages) {
  struct Case {
    std::string head;
    Status status;
    std::string extraHeaders;
    std::string body;
  };
  // The cleaned target keeps its query, and an absolute one its scheme, host and port. The GET
  // redirect carries a link as its body, the POST redirect none.
  const Case cases[] = {
      {"GET /a/../b?x=1 HTTP/1.1\r\nHost: h", Status::movedPermanently, "Location: /b?x=1\r\n",
       "<a href=\"/b?x=1\">Moved Permanently</a>.\n\n"},
      {"POST http://h:8/a//b HTTP/1.1\r\nHost: h", Status::movedPermanently,
       "Location: http://h:8/a/b\r\n", ""},
      {"CONNECT h:443 HTTP/1.1\r\nHost: h", Status::notFound, "X-Content-Type-Options: nosniff\r\n",
       "404 page not found\n"},
  };
  for (const Case& c : cases) {
    // Not const, since the answer is written into the plan's own response, and the status is read
    // from there after the call.
    Plan p = plan(c.head);
    std::string extra, body, location;
    writeOwnAnswer(p, head_, p.response, extra, body, location);
    EXPECT_EQ(p.response.status, c.status) << c.head;
    EXPECT_EQ(extra, c.extraHeaders) << c.head;
    EXPECT_EQ(body, c.body) << c.head;
  }
}

}  // namespace
}  // namespace http
