// SPDX-License-Identifier: Apache-2.0
// The serving sequence driven without a socket: what it answers, in what
// order it asks for bytes, writes, budget and work, and that it gives back
// every byte it held, whether the bytes come whole or in pieces.
#include "http/serving/sequence.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "calc/page.hpp"
#include "tests/unit/sequence_driver.hpp"

namespace http {
namespace {

using Kind = Action::Kind;

// Built on the first call and shared by the tests after that; the static is const, so a test
// cannot add routes that another would see. Only "/" is routed, and the requests below differ in
// query, body and framing, not in path.
const Router& calcRouter() {
  static const Router router = [] {
    Router r;
    r.handle("/", calc::homePage);
    return r;
  }();
  return router;
}

// The status codes of the answers in `written`, in order, comma-separated.
std::string statuses(std::string_view written) {
  std::string codes;
  // "HTTP/1.1 " is nine characters, so at + 9 is the first digit of the code. The search covers
  // bodies as well as heads, so a page containing that text would count as an answer. Interim
  // answers count too: "100,200" is one request answered twice.
  for (std::size_t at = written.find("HTTP/1.1 "); at != std::string_view::npos;
       at = written.find("HTTP/1.1 ", at + 1)) {
    if (!codes.empty()) codes += ',';
    codes.append(written.substr(at + 9, 3));
  }
  return codes;
}

// `written` without its Date lines, which tell the second it was built.
std::string undated(std::string written) {
  for (std::size_t at = written.find("Date: "); at != std::string::npos;
       at = written.find("Date: ", at)) {
    // The + 2 takes the line's CRLF along. The next search starts at the same position because the
    // following text has moved there.
    written.erase(at, written.find("\r\n", at) + 2 - at);
  }
  return written;
}

// Content-Length is always the true size of `body`, so a test that wants a short body cuts the
// finished string.
std::string post(std::string_view body,
                 std::string_view type = "application/x-www-form-urlencoded") {
  return "POST / HTTP/1.1\r\nHost: h\r\nContent-Type: " + std::string(type) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// Sends the body as one chunk followed by the closing zero chunk: "a=2&b=4" becomes "7", the seven
// bytes, then "0". The body must not be empty, since its own chunk would then be the closing one
// and the rest would read as the start of another request.
std::string chunkedPost(std::string_view body) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx", body.size());
  return "POST / HTTP/1.1\r\nHost: h\r\nContent-Type: application/x-www-form-urlencoded\r\n"
         "Transfer-Encoding: chunked\r\n\r\n" +
         std::string(size) + "\r\n" + std::string(body) + "\r\n0\r\n\r\n";
}

constexpr std::string_view get = "GET /?a=1&b=2 HTTP/1.1\r\nHost: h\r\n\r\n";

struct Case {
  const char* name;
  std::string input;
  std::string statuses;  // of the answers, in order
  Kind last;             // how the connection ends
  std::size_t budget = 64 * 1024 * 1024;
  // Left empty, it is found at position 0 of any output, so the check passes for cases that name
  // no piece.
  std::string_view contains = {};  // a piece of the answers
};

class SequenceTest : public ::testing::TestWithParam<Case> {};

// Every case ends, holds nothing once released, and answers alike whether
// its bytes come whole or one to thirteen bytes at a time.
TEST_P(SequenceTest, AnswersAndGivesEverythingBack) {
  const Case& c = GetParam();
  std::string whole;
  // The uncut run must stay first: it fills `whole`, which the other two are compared with.
  for (const std::vector<std::size_t>& cuts :
       {std::vector<std::size_t>{}, std::vector<std::size_t>{1}, std::vector<std::size_t>{13, 2}}) {
    testdriver::Script script;
    script.input = c.input;
    script.cuts = cuts;
    script.budget = c.budget;
    const testdriver::Outcome o = testdriver::run(calcRouter(), script);
    // Names the run by its first cut: 0 for whole, 1, or 13.
    SCOPED_TRACE(::testing::Message() << "cuts " << (cuts.empty() ? 0 : cuts[0]));
    ASSERT_TRUE(o.ended);
    EXPECT_EQ(statuses(o.written), c.statuses);
    EXPECT_EQ(o.last, c.last);
    EXPECT_NE(o.written.find(c.contains), std::string::npos);
    EXPECT_EQ(o.usedAfterRelease, 0u);
    EXPECT_EQ(o.allowancesAfterEnd, 0u);
    EXPECT_EQ(o.faults, "");
    if (cuts.empty()) {
      // The runs may fall in different seconds, so only the undated text can be compared.
      whole = undated(o.written);
    } else {
      EXPECT_EQ(undated(o.written), whole);
    }
  }
}

// The names become test names, so they must be unique and hold only letters, digits or
// underscores. Some cases work in pairs: LargeFormOnTheWorkers and BodyBeyondTheBudget send the
// same form of just over 2 MiB, and only the budget, 64 MiB against 1 MiB, turns 200 into 503.
// BodyEndsEarly announces seven bytes but delivers "a=1&". Http10Closes expects one status for two
// requests, so the second must go unanswered.
INSTANTIATE_TEST_SUITE_P(
    Requests, SequenceTest,
    ::testing::Values(
        Case{"OneGet", std::string(get), "200", Kind::close, 64 << 20, "<td>3.000000</td>"},
        Case{"Pipelined", std::string(get) + std::string(get) + "\r\n" + std::string(get),
             "200,200,200", Kind::close},
        Case{"FormBody", post("a=2&b=4"), "200", Kind::close, 64 << 20, "<td>0.500000</td>"},
        Case{"ChunkedFormBody", chunkedPost("a=2&b=4"), "200", Kind::close, 64 << 20,
             "<td>0.500000</td>"},
        Case{"ContinueBeforeTheBody",
             "POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\n"
             "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 3\r\n\r\na=1",
             "100,200", Kind::close},
        Case{"BodyEndsEarly", post("a=1&b=2").substr(0, post("a=1&b=2").size() - 3), "200",
             Kind::close, 64 << 20, "unexpected EOF"},
        Case{"SmallRestDroppedAndNextServed", post("a=1&b=2", "text/plain") + std::string(get),
             "200,200", Kind::close},
        Case{"LargeRestClosesAfterAPause",
             "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 300000\r\n\r\n" +
                 std::string(300000, 'x'),
             "200", Kind::closeAfterPause},
        Case{"BadHead", "GET / HTTP/1.1\r\nHost h\r\n\r\n", "400", Kind::close},
        Case{"BadFraming",
             "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", "400",
             Kind::close},
        Case{"NoHost", "GET / HTTP/1.1\r\n\r\n", "400", Kind::close, 64 << 20,
             "missing required Host header"},
        Case{"HeadTooLarge", "GET / HTTP/1.1\r\nX: " + std::string(1100 * 1024, 'x'), "431",
             Kind::closeAfterPause},
        Case{"LongHeadParsedAway",
             "GET /?a=1&b=1 HTTP/1.1\r\nHost: h\r\nX: " + std::string(100 * 1024, 'x') + "\r\n\r\n",
             "200", Kind::close},
        Case{"LargeFormOnTheWorkers", post("a=1&b=" + std::string(2 << 20, '1')), "200",
             Kind::close},
        Case{"BodyBeyondTheBudget", post("a=1&b=" + std::string(2 << 20, '1')), "503",
             Kind::closeAfterPause, 1 << 20},
        Case{"Http10Closes", "GET / HTTP/1.0\r\n\r\n" + std::string(get), "200", Kind::close}),
    [](const ::testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

// A peer that sends a whole request and waits, its side still open, has its
// answer: the request's bytes being all there, nothing more is awaited first.
TEST(SequenceOrderTest, ARequestWhoseBytesAreAllHereIsAnsweredWithoutMoreBytes) {
  const std::string bodies[] = {std::string(get), post("a=1&b=2"),
                                post(std::string(200 * 1024, 'a'), "text/plain")};
  for (const std::string& input : bodies) {
    testdriver::Script script;
    script.input = input;
    script.cuts = {input.size()};
    script.endsSide = false;
    const testdriver::Outcome o = testdriver::run(calcRouter(), script);
    EXPECT_TRUE(o.stalled) << input.substr(0, 40);
    EXPECT_EQ(statuses(o.written), "200") << input.substr(0, 40);
  }
}

TEST(SequenceOrderTest, AnswersToOneReadLeaveInOneWrite) {
  const std::string input = std::string(get) + std::string(get) + std::string(get);
  testdriver::Script script;
  script.input = input;
  script.endsSide = false;
  const testdriver::Outcome o = testdriver::run(calcRouter(), script);
  ASSERT_EQ(o.writes.size(), 1u);
  EXPECT_EQ(statuses(o.writes[0]), "200,200,200");
  EXPECT_TRUE(o.stalled);
}

TEST(SequenceOrderTest, TheInterimAnswerGoesOutBeforeTheBodyIsAwaited) {
  const std::string head =
      "POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 3\r\n\r\n";
  testdriver::Script script;
  script.input = head;
  script.endsSide = false;
  const testdriver::Outcome o = testdriver::run(calcRouter(), script);
  EXPECT_TRUE(o.stalled);
  // Exact equality also shows that no final answer was written while the three body bytes were
  // missing.
  EXPECT_EQ(o.written, "HTTP/1.1 100 Continue\r\n\r\n");
  EXPECT_EQ(o.actions.back(), Kind::read);
}

// Whether a large request's answer is built on the workers or on the loop,
// and whether its memory is there at once or after a wait, it is the same.
TEST(SequenceOrderTest, ALargeAnswerIsTheSameWhereverAndWhenEverItIsBuilt) {
  const std::string input = post("a=1&b=" + std::string(2 << 20, '1'));
  std::string first;
  for (const std::size_t heldByOthers : {std::size_t{0}, std::size_t{60} << 20}) {
    for (const bool workers : {true, false}) {
      testdriver::Script script;
      script.input = input;
      script.workers = workers;
      script.heldByOthers = heldByOthers;
      const testdriver::Outcome o = testdriver::run(calcRouter(), script);
      SCOPED_TRACE(::testing::Message() << "workers " << workers << " held " << heldByOthers);
      ASSERT_TRUE(o.ended);
      EXPECT_EQ(statuses(o.written), "200");
      EXPECT_EQ(o.usedAfterRelease, 0u);
      EXPECT_EQ(o.answerWaits, workers && heldByOthers > 0 ? 1u : 0u);
      if (first.empty()) first = undated(o.written);
      EXPECT_EQ(undated(o.written), first);
    }
  }
}

// A peer that stops taking its answers part way: when its socket fails, the
// connection ends with what went out; when it is ended to free memory, no
// other answer goes inside the cut one. Either way its memory goes back.
struct CutCase {
  const char* name;
  std::string input;
  std::size_t takes;
  bool evicted;
  Kind last;
};

class SequenceCutTest : public ::testing::TestWithParam<CutCase> {};

TEST_P(SequenceCutTest, EndsWithTheAnswersCutWhereThePeerStopped) {
  const CutCase& c = GetParam();
  testdriver::Script whole;
  whole.input = c.input;
  const std::string uncut = testdriver::run(calcRouter(), whole).written;
  testdriver::Script script = whole;
  script.takes = c.takes;
  script.evictedWhenCut = c.evicted;
  const testdriver::Outcome o = testdriver::run(calcRouter(), script);
  ASSERT_TRUE(o.ended);
  EXPECT_EQ(o.last, c.last);
  EXPECT_EQ(undated(o.written), undated(uncut.substr(0, c.takes)));
  EXPECT_EQ(o.usedAfterRelease, 0u);
  EXPECT_EQ(o.allowancesAfterEnd, 0u);
}

const std::string largeAnswer = post("a=1&b=" + std::string(2 << 20, '1'));

INSTANTIATE_TEST_SUITE_P(
    Cuts, SequenceCutTest,
    ::testing::Values(CutCase{"PipelinedWriteFails", std::string(get) + std::string(get), 100,
                              false, Kind::close},
                      CutCase{"PipelinedEvicted", std::string(get) + std::string(get), 100, true,
                              Kind::closeAfterPause},
                      CutCase{"LargeWriteFails", largeAnswer, 100000, false, Kind::close},
                      CutCase{"LargeEvicted", largeAnswer, 100000, true, Kind::closeAfterPause}),
    [](const ::testing::TestParamInfo<CutCase>& param) { return std::string(param.param.name); });

TEST(SequenceOrderTest, AStalledBodyHoldsItsChargeUntilReleased) {
  // The head announces 1,048,582 body bytes, but the input stops at 614,400 including the head, so
  // the body can never complete.
  const std::string input = post("a=1&b=" + std::string(1 << 20, '1')).substr(0, 600 * 1024);
  testdriver::Script script;
  script.input = input;
  script.endsSide = false;
  const testdriver::Outcome o = testdriver::run(calcRouter(), script);
  EXPECT_TRUE(o.stalled);
  // The bound sits 100 KiB below what was sent, leaving room for the head and for bytes not
  // charged exactly.
  EXPECT_GT(o.chargedAtEnd, 500u * 1024);
  EXPECT_EQ(o.usedAfterRelease, 0u);
  EXPECT_EQ(o.allowancesAfterEnd, 0u);
}

}  // namespace
}  // namespace http
