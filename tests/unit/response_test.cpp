// SPDX-License-Identifier: Apache-2.0
// The framing of answers byte for byte: status lines, the connection fields,
// Content-Length or chunked or close-delimited bodies, HEAD, the typing of an
// untyped body, and the server's plain answers.
#include "http/answer/response.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <string_view>

#include "http/memory/workspace.hpp"

namespace http {
namespace {

// `framed` with the value of its Date field, which must be an HTTP date,
// replaced by "<date>".
std::string withoutDate(const std::string& framed) {
  static const std::regex date(
      "[A-Z][a-z]{2}, \\d{2} [A-Z][a-z]{2} \\d{4} \\d{2}:\\d{2}:\\d{2} GMT");
  constexpr std::string_view field = "\r\nDate: ";
  constexpr std::size_t dateBytes = 29;  // "Mon, 21 Dec 2026 09:14:29 GMT"
  const std::size_t at = framed.find(field);
  if (at == std::string::npos || framed.size() < at + field.size() + dateBytes + 2) {
    ADD_FAILURE() << "no Date field in " << framed.substr(0, 200);
    return framed;
  }
  const std::size_t value = at + field.size();
  EXPECT_TRUE(std::regex_match(framed.substr(value, dateBytes), date)) << framed.substr(value, 40);
  EXPECT_EQ(framed.substr(value + dateBytes, 2), "\r\n");
  return framed.substr(0, value) + "<date>" + framed.substr(value + dateBytes);
}

struct FramingCase {
  const char* name;
  ResponseHead head;
  std::string body = {};
  std::string framed;  // with "<date>" for the Date field's value
  bool closes = false;
};

class FramingTest : public testing::TestWithParam<FramingCase> {};

TEST_P(FramingTest, FramesByteForByte) {
  const FramingCase& c = GetParam();
  // Answers are appended behind those already waiting on the connection.
  std::string out = "earlier answer";
  EXPECT_EQ(appendResponse(out, c.head, c.body), c.closes);
  ASSERT_TRUE(out.starts_with("earlier answer"));
  EXPECT_EQ(withoutDate(out.substr(14)), c.framed);
}

constexpr std::string_view html = "text/html; charset=utf-8";
const std::string page = "<!DOCTYPE HTML><html>page</html>";
const std::string held(bodyHoldBytes, 'x');
const std::string longer(bodyHoldBytes + 1, 'y');

const FramingCase framingCases[] = {
    FramingCase{.name = "KeptAlive",
                .head = {.contentType = html},
                .body = page,
                .framed = "HTTP/1.1 200 OK\r\nContent-Length: 32\r\nContent-Type: text/html; "
                          "charset=utf-8\r\nDate: <date>\r\n\r\n" +
                          page},
    FramingCase{.name = "Closing",
                .head = {.contentType = html, .close = true},
                .body = page,
                .framed = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 32\r\n"
                          "Content-Type: text/html; charset=utf-8\r\nDate: <date>\r\n\r\n" +
                          page,
                .closes = true},
    FramingCase{.name = "Http10KeepAlive",
                .head = {.contentType = html, .http11 = false, .keepAlive10 = true},
                .body = "ok",
                .framed = "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n"
                          "Content-Type: text/html; charset=utf-8\r\nDate: <date>\r\n\r\nok"},
    FramingCase{.name = "Http10Closing",
                .head = {.contentType = html, .http11 = false, .close = true},
                .body = "ok",
                .framed = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n"
                          "Content-Type: text/html; charset=utf-8\r\nDate: <date>\r\n\r\nok",
                .closes = true},
    // HEAD: the fields of the answer a GET would get, and no body.
    FramingCase{.name = "Head",
                .head = {.contentType = html, .headRequest = true},
                .body = page,
                .framed = "HTTP/1.1 200 OK\r\nContent-Length: 32\r\nContent-Type: text/html; "
                          "charset=utf-8\r\nDate: <date>\r\n\r\n"},
    FramingCase{.name = "HeadWithNothingWritten",
                .head = {.contentType = html, .headRequest = true},
                .framed = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
                          "Date: <date>\r\n\r\n"},
    FramingCase{.name = "HeadOfALongBody",
                .head = {.contentType = html, .headRequest = true},
                .body = longer,
                .framed = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
                          "Date: <date>\r\n\r\n"},
    FramingCase{.name = "EmptyBody",
                .head = {},
                .framed = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: <date>\r\n\r\n"},
    FramingCase{.name = "LongestHeldBody",
                .head = {.contentType = html},
                .body = held,
                .framed = "HTTP/1.1 200 OK\r\nContent-Length: 2048\r\nContent-Type: text/html; "
                          "charset=utf-8\r\nDate: <date>\r\n\r\n" +
                          held},
    // One byte more: one chunk and the last chunk for HTTP/1.1,
    FramingCase{.name = "LongBodyChunked",
                .head = {.contentType = html},
                .body = longer,
                .framed = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
                          "Date: <date>\r\nTransfer-Encoding: chunked\r\n\r\n801\r\n" +
                          longer + "\r\n0\r\n\r\n"},
    // the end of the connection for HTTP/1.0.
    FramingCase{.name = "LongBodyHttp10",
                .head = {.contentType = html, .http11 = false, .keepAlive10 = true},
                .body = longer,
                .framed = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html; "
                          "charset=utf-8\r\nDate: <date>\r\n\r\n" +
                          longer,
                .closes = true},
    // Extra fields come after Date, before the transfer coding.
    FramingCase{.name = "Redirect",
                .head = {.status = Status::movedPermanently,
                         .contentType = html,
                         .extraHeaders = "Location: /b?a=1\r\n"},
                .body = "<a href=\"/b?a=1\">Moved Permanently</a>.\n\n",
                .framed = "HTTP/1.1 301 Moved Permanently\r\nContent-Length: 41\r\n"
                          "Content-Type: text/html; charset=utf-8\r\nDate: <date>\r\n"
                          "Location: /b?a=1\r\n\r\n<a href=\"/b?a=1\">Moved Permanently</a>.\n\n"},
    FramingCase{.name = "ExtraFieldsOfAChunkedBody",
                .head = {.contentType = html, .extraHeaders = "X-A: 1\r\nX-B: 2\r\n"},
                .body = longer,
                .framed = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
                          "Date: <date>\r\nX-A: 1\r\nX-B: 2\r\nTransfer-Encoding: chunked\r\n"
                          "\r\n801\r\n" +
                          longer + "\r\n0\r\n\r\n"},
    FramingCase{.name = "ExpectationFailed",
                .head = {.status = Status::expectationFailed, .close = true},
                .framed = "HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\n"
                          "Content-Length: 0\r\nDate: <date>\r\n\r\n",
                .closes = true},
    // Without a content type the body's first bytes give one.
    FramingCase{.name = "SniffedHtml",
                .head = {},
                .body = " \n<html>x",
                .framed = "HTTP/1.1 200 OK\r\nContent-Length: 9\r\nContent-Type: text/html; "
                          "charset=utf-8\r\nDate: <date>\r\n\r\n \n<html>x"},
    FramingCase{.name = "SniffedText",
                .head = {},
                .body = "404 page not found\n",
                .framed = "HTTP/1.1 200 OK\r\nContent-Length: 19\r\nContent-Type: text/plain; "
                          "charset=utf-8\r\nDate: <date>\r\n\r\n404 page not found\n"},
    FramingCase{.name = "SniffedBinary",
                .head = {},
                .body = std::string("a\x01z"),
                .framed = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Type: "
                          "application/octet-stream\r\nDate: <date>\r\n\r\na\x01z"}};

INSTANTIATE_TEST_SUITE_P(Answers, FramingTest, testing::ValuesIn(framingCases),
                         [](const testing::TestParamInfo<FramingCase>& param) {
                           return param.param.name;
                         });

// A head may be copied from the one framed before it: each answer must still
// come out whole whatever was framed just before.
TEST(FramingTest, EveryAnswerIsWholeAfterEveryOther) {
  for (const FramingCase& before : framingCases) {
    for (const FramingCase& c : framingCases) {
      std::string earlier;
      appendResponse(earlier, before.head, before.body);
      std::string out;
      EXPECT_EQ(appendResponse(out, c.head, c.body), c.closes) << before.name << ", " << c.name;
      EXPECT_EQ(withoutDate(out), c.framed) << before.name << ", then " << c.name;
    }
  }
}

TEST(FramingTest, AnAnswerFramedInPlaceIsWholeAfterEveryOther) {
  // The room left for the head is the last head's length, which the next
  // head need not have: the body moves up or down to meet its head.
  for (const FramingCase& before : framingCases) {
    for (const FramingCase& c : framingCases) {
      if (c.body.size() > bodyHoldBytes) continue;
      std::string earlier;
      appendResponse(earlier, before.head, before.body);
      std::string out = "the answer before";
      const std::size_t headAt = out.size();
      out.resize(headAt + likelyHeadBytes());
      const std::size_t bodyAt = out.size();
      out.append(c.body);
      EXPECT_EQ(frameInPlace(out, headAt, bodyAt, c.head), c.closes)
          << before.name << ", " << c.name;
      EXPECT_EQ(out.substr(0, headAt), "the answer before") << before.name << ", then " << c.name;
      EXPECT_EQ(withoutDate(out.substr(headAt)), c.framed) << before.name << ", then " << c.name;
    }
  }
}

TEST(StatusLineTest, EveryStatusHasItsLine) {
  struct Case {
    Status status;
    std::string_view line;
  };
  const Case cases[] = {
      {Status::ok, "HTTP/1.1 200 OK\r\n"},
      {Status::movedPermanently, "HTTP/1.1 301 Moved Permanently\r\n"},
      {Status::badRequest, "HTTP/1.1 400 Bad Request\r\n"},
      {Status::notFound, "HTTP/1.1 404 Not Found\r\n"},
      {Status::expectationFailed, "HTTP/1.1 417 Expectation Failed\r\n"},
      {Status::headerFieldsTooLarge, "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {Status::serviceUnavailable, "HTTP/1.1 503 Service Unavailable\r\n"},
  };
  for (const Case& c : cases) {
    std::string out;
    appendResponse(out, {.status = c.status}, {});
    EXPECT_TRUE(out.starts_with(c.line)) << out;
    // The plain answer's body is the status line's code and text.
    std::string_view text = c.line.substr(9, c.line.size() - 11);
    std::string plain;
    appendPlainAnswer(plain, c.status);
    EXPECT_EQ(plain, std::string(c.line) + "Content-Type: text/plain\r\nConnection: close\r\n\r\n" +
                         std::string(text));
  }
}

TEST(PlainAnswerTest, CarriesItsReasonAfterTheStatus) {
  std::string out = "before|";
  appendPlainAnswer(out, Status::badRequest, "missing required Host header");
  EXPECT_EQ(out,
            "before|HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nConnection: "
            "close\r\n\r\n400 Bad Request: missing required Host header");
}

// Long extra fields and a body at the limit, one answer after another: the
// head's scratch room is reused or given back without spoiling an answer.
TEST(ScratchRoomTest, AnswersOfEverySizeInARowStayWhole) {
  for (std::size_t extra : {std::size_t{0}, std::size_t{100'000}, std::size_t{10}}) {
    const std::string field = "X-Long: " + std::string(extra, 'v') + "\r\n";
    std::string out;
    appendResponse(out, {.contentType = html, .extraHeaders = field}, held);
    EXPECT_EQ(withoutDate(out),
              "HTTP/1.1 200 OK\r\nContent-Length: 2048\r\nContent-Type: "
              "text/html; charset=utf-8\r\nDate: <date>\r\n" +
                  field + "\r\n" + held);
  }
}

TEST(HttpDateTest, IsTheCurrentTimeInTheHttpForm) {
  const std::string date(httpDate());
  EXPECT_EQ(withoutDate("x\r\nDate: " + date + "\r\n"), "x\r\nDate: <date>\r\n");
}

// A head framed apart, followed by its body and end, is the answer framed whole.
TEST(ResponseHeadTest, HeadThenBodyThenEndIsTheWholeAnswer) {
  struct Case {
    const char* name;
    ResponseHead head;
    std::size_t bodyBytes;
    bool sendsBody;
  };
  ResponseHead http10;
  http10.http11 = false;
  ResponseHead headRequest;
  headRequest.headRequest = true;
  ResponseHead closing;
  closing.close = true;
  const Case cases[] = {
      {"short, with a length", {}, 100, true},
      {"long, chunked", {}, 3 * bodyHoldBytes, true},
      {"long to HTTP/1.0, ended by closing", http10, 3 * bodyHoldBytes, true},
      {"HEAD, fields only", headRequest, 3 * bodyHoldBytes, false},
      {"closing", closing, 3 * bodyHoldBytes, true},
  };
  for (const Case& c : cases) {
    const std::string body = "<!DOCTYPE HTML>" + std::string(c.bodyBytes, 'x');
    std::string whole = "earlier answers";
    const bool closes = appendResponse(whole, c.head, body);
    std::string apart = "earlier answers";
    const FramedHead framed = appendResponseHead(apart, c.head, body);
    EXPECT_EQ(framed.close, closes) << c.name;
    EXPECT_EQ(framed.sendBody, c.sendsBody) << c.name;
    if (framed.sendBody) apart.append(body).append(framed.end);
    // The Date field may have moved on by a second between the two.
    EXPECT_EQ(apart.size(), whole.size()) << c.name;
    EXPECT_EQ(apart.substr(apart.size() - 64), whole.substr(whole.size() - 64)) << c.name;
    EXPECT_EQ(apart.substr(0, 40), whole.substr(0, 40)) << c.name;
  }
}

std::string unsentText(const Workspace& w, std::size_t most) {
  Piece pieces[3];
  std::string text;
  const std::size_t count = w.unsent(pieces, most);
  for (std::size_t i = 0; i < count; ++i) text.append(pieces[i].data, pieces[i].size);
  return text;
}

// What waits is out, then a following body and its end, from the first byte
// not yet sent on, however the sends cut it.
TEST(UnsentAnswersTest, OutThenBodyThenEndAcrossPartialSends) {
  Workspace w;
  w.out = "HEAD|";
  w.body = "BODY";
  w.bodyEnd = "|END";
  EXPECT_EQ(unsentText(w, SIZE_MAX), "HEAD|");  // no body follows yet
  w.bodyFollows = true;
  EXPECT_EQ(w.unsentBytes(), 13u);
  EXPECT_EQ(unsentText(w, SIZE_MAX), "HEAD|BODY|END");
  EXPECT_EQ(unsentText(w, 7), "HEAD|BO");
  w.sent(3);
  EXPECT_EQ(unsentText(w, SIZE_MAX), "D|BODY|END");
  w.sent(4);
  EXPECT_EQ(unsentText(w, 4), "DY|E");
  w.sent(3);
  EXPECT_EQ(unsentText(w, SIZE_MAX), "END");
  EXPECT_EQ(w.unsentBytes(), 3u);
  w.sent(3);
  // All sent: the answers are gone, and the body's memory is kept for the next.
  EXPECT_EQ(w.unsentBytes(), 0u);
  EXPECT_FALSE(w.bodyFollows);
  EXPECT_TRUE(w.out.empty());
  EXPECT_TRUE(w.body.empty());
  w.out = "next";
  EXPECT_EQ(unsentText(w, SIZE_MAX), "next");
}

}  // namespace
}  // namespace http
