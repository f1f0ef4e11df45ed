#include "http/response.hpp"

#include <gtest/gtest.h>

#include <string>

#include "http/pools.hpp"

namespace http {
namespace {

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
