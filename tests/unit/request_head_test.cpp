// SPDX-License-Identifier: Apache-2.0
// The head parser over byte strings: the search for the head's end, a table
// of heads, views, pipelined heads, framing, refusals and connection tokens.
#include "http/head/request_head.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>

namespace http {
namespace {

using namespace std::string_literals;
// Stands for "no end yet": findHeadEnd returns it while the bytes seen hold no complete blank
// line, so callers can tell an unfinished head from an end offset.
constexpr auto npos = std::string_view::npos;

// Each search here starts afresh at the first byte. A line may end in CR LF or in LF alone, and
// the two may be mixed, so all four pairings of a line's end with the blank line's end have to be
// found.
TEST(FindHeadEnd, FindsEveryBlankLineForm) {
  struct Case {
    std::string bytes;
    // Offset just past the blank line, which is also the head's length. The request line has 14
    // bytes, so with CR LF twice the end is 18, and with LF twice it is 16. The row with "body"
    // gives 16 + 6 + 2 = 24: bytes after the blank line do not count.
    std::size_t end;
  };
  // The rows that give npos stop short in different ways: after a complete header line, after the
  // CR of a blank line whose LF is still to come, and after CR CR LF, which holds only one line
  // feed and so ends just one line.
  const Case cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", 18},
      {"GET / HTTP/1.1\n\n", 16},
      {"GET / HTTP/1.1\r\n\n", 17},
      {"GET / HTTP/1.1\n\r\n", 17},
      {"GET / HTTP/1.1\r\nA: b\r\n\r\nbody", 24},
      {"GET / HTTP/1.1\r\nA: b\r\n", npos},
      {"GET / HTTP/1.1\r\n\r", npos},
      {"GET / HTTP/1.1\r\r\n", npos},
      {"", npos},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(findHeadEnd(c.bytes), c.end) << c.bytes;
  }
}

TEST(FindHeadEnd, ResumedSearchFindsTerminatorSplitAcrossReads) {
  const std::string head = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  // Grow the buffer a byte at a time, resuming where the last search ended
  // minus three, as the connection does.
  std::size_t from = 0;
  // The search must fail for every proper prefix of the head and succeed only with its last byte,
  // so an end reported one byte early fails here as well as one that is missed.
  for (std::size_t n = 1; n <= head.size(); ++n) {
    std::string_view seen(head.data(), n);
    std::size_t end = findHeadEnd(seen, from);
    if (n < head.size()) {
      ASSERT_EQ(end, npos) << n;
      // The longest terminator, CR LF CR LF, has four bytes, so up to three of them may already
      // have been seen. The head has 27 bytes: after the failed search at n = 26 the next one
      // starts at 23, exactly on the terminator's first CR. Going back by less would miss it. The
      // check for n >= 3 keeps the unsigned subtraction from wrapping.
      from = n >= 3 ? n - 3 : 0;
    } else {
      EXPECT_EQ(end, head.size());
    }
  }
  // A start beyond the bytes is allowed and finds nothing.
  EXPECT_EQ(findHeadEnd(head, head.size() + 10), npos);
}

// A search that goes on as bytes arrive, cut anywhere, finds the same end
// and counts each line feed of the head once, whatever the line endings.
TEST(FindHeadEnd, SearchGoingOnCountsTheHeadsLineFeedsOnce) {
  for (const std::string head :
       {"GET / HTTP/1.1\r\nHost: x\r\nA: b\r\n\r\n", "GET / HTTP/1.1\nHost: x\n\n",
        "GET / HTTP/1.1\nA: \r\n\r\n", "GET / HTTP/1.1\r\nA: b\n\r\n"}) {
    // The start of a next request follows the head, so the search has to stop at the blank line
    // even when more bytes are there at once, as with the cut of bytes.size().
    const std::string bytes = head + "POST";
    for (const std::size_t cut : {std::size_t{1}, std::size_t{2}, std::size_t{3}, bytes.size()}) {
      // One search object serves all the calls for a cut. It carries the position and the counts
      // from call to call, so it must be new for each cut.
      HeadSearch search;
      std::size_t end = npos;
      // The bound lets n pass the end once, so that a last piece shorter than the cut is still
      // seen, and std::min below clamps it. The first head has 33 bytes: with a cut of 2 it is
      // found at n = 34, one byte into "POST".
      for (std::size_t n = cut; end == npos && n < bytes.size() + cut; n += cut) {
        // The view starts at the first byte each time and only grows. Passing just the new bytes
        // would make the offsets kept in the search wrong.
        end = findHeadEnd(std::string_view(bytes).substr(0, std::min(n, bytes.size())), search);
      }
      SCOPED_TRACE(::testing::Message() << head << " cut " << cut);
      EXPECT_EQ(end, head.size());
      // The blank line's own line feed counts too: the first head has four, for the request line,
      // its two fields and the blank line. A line feed looked at again after a resume must not be
      // added twice.
      EXPECT_EQ(search.lineFeeds,
                static_cast<std::size_t>(std::count(head.begin(), head.end(), '\n')));
      // The offset is counted from the head's first byte: 15 where the request line ends in CR LF,
      // 14 where it ends in LF alone.
      EXPECT_EQ(search.firstLineFeed, head.find('\n'));
    }
  }
}

// A parse over the first bytes of a head, cut anywhere, leaves the search
// where it can go on over all of them: it finds the end a search from the
// start finds and counts the same line feeds, for heads that parse and for
// heads with a bad line before their end.
TEST(FindHeadEnd, SearchGoesOnWhereAParseOfAPrefixStopped) {
  for (const std::string head :
       {"GET / HTTP/1.1\r\nHost: x\r\nA: b\r\n\r\n", "GET / HTTP/1.1\nHost: x\n\n",
        "GET / HTTP/1.1\nA: \r\n\r\n", "GET / HTTP/1.1\r\nA: b\n\r\n", "GET / HTTP/1.1\r\n\r\n",
        "BAD\r\nHost: x\r\n\r\n", "GET / HTTP/1.1\r\nNo colon\r\nA: b\r\n\r\n",
        "GET / HTTP/1.1\r\nA: b\rc\r\n\n"}) {
    const std::string bytes = head + "POST";
    // The reference: one uninterrupted search over all the bytes, against which each resumed
    // search is compared.
    HeadSearch fresh;
    ASSERT_EQ(findHeadEnd(bytes, fresh), head.size()) << head;
    // A cut stays below the head's size, so the parser never sees the whole blank line, and no
    // prefix may be reported as complete.
    for (std::size_t cut = 1; cut < head.size(); ++cut) {
      SCOPED_TRACE(::testing::Message() << head << " cut " << cut);
      RequestHead parsed;
      HeadSearch search;
      const HeadStatus status =
          parseRequestHead(std::string_view(bytes).substr(0, cut), parsed, search).status;
      // Either of the other two statuses will do. A prefix of "BAD" may be incomplete while its
      // line is unfinished and bad once it can be judged, and the search has to be usable after
      // both.
      ASSERT_NE(status, HeadStatus::complete);
      // The same search object now goes on over the full bytes, not over the rest alone. If the
      // parse had left it too far on, the end would be missed; if it had left counted line feeds
      // ahead of it, they would be counted twice.
      EXPECT_EQ(findHeadEnd(bytes, search), head.size());
      EXPECT_EQ(search.lineFeeds, fresh.lineFeeds);
      EXPECT_EQ(search.firstLineFeed, fresh.firstLineFeed);
    }
  }
}

// One row of the table below. The defaults describe a head without scheme, authority, query or
// fields, so rows that are not complete give only their bytes and status.
struct HeadCase {
  std::string bytes;
  HeadStatus status;
  std::string_view method = {};
  std::string_view target = {};
  int minor = 1;
  std::string_view scheme = {};
  std::string_view authority = {};
  // The path after percent-decoding, so "/%41%2fb%20" is expected as "/A/b ". It is empty for "*",
  // for a CONNECT to an authority and for an absolute target with nothing after its authority.
  std::string_view path = {};
  // The query as sent, without its "?". Escapes in it are neither decoded nor checked by the head
  // parser, so "%zz" is accepted here although it makes a path bad.
  std::string_view query = {};
  // Tells "/a?" from "/a": the query is empty in both, but only the first has one.
  bool hasQuery = false;
  std::size_t headers = 0;
};

TEST(ParseRequestHead, Table) {
  const HeadCase cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", HeadStatus::complete, "GET", "/", 1, "", "", "/"},
      {"GET /a?x=1&y=2 HTTP/1.0\n\n", HeadStatus::complete, "GET", "/a?x=1&y=2", 0, "", "", "/a",
       "x=1&y=2", true},
      {"GET /a? HTTP/1.1\r\n\r\n", HeadStatus::complete, "GET", "/a?", 1, "", "", "/a", "", true},
      {"POST /%41%2fb%20 HTTP/1.1\r\n\r\n", HeadStatus::complete, "POST", "/%41%2fb%20", 1, "", "",
       "/A/b "},
      // A "+" in a path is itself, and an escape in the query alone leaves the path as sent.
      {"GET /a+b%20+ HTTP/1.1\r\n\r\n", HeadStatus::complete, "GET", "/a+b%20+", 1, "", "",
       "/a+b +"},
      {"GET /a+?%zz HTTP/1.1\r\n\r\n", HeadStatus::complete, "GET", "/a+?%zz", 1, "", "", "/a+",
       "%zz", true},
      {"GET http://h:1/p?q HTTP/1.1\r\n\r\n", HeadStatus::complete, "GET", "http://h:1/p?q", 1,
       "http", "h:1", "/p", "q", true},
      {"GET https://h HTTP/1.1\r\n\r\n", HeadStatus::complete, "GET", "https://h", 1, "https", "h",
       ""},
      {"GET a+b.c-d://h?q HTTP/1.1\r\n\r\n", HeadStatus::complete, "GET", "a+b.c-d://h?q", 1,
       "a+b.c-d", "h", "", "q", true},
      {"OPTIONS * HTTP/1.1\r\n\r\n", HeadStatus::complete, "OPTIONS", "*", 1},
      {"CONNECT example.com:443 HTTP/1.1\r\n\r\n", HeadStatus::complete, "CONNECT",
       "example.com:443", 1, "", "example.com:443", ""},
      {"CONNECT /a//b HTTP/1.1\r\n\r\n", HeadStatus::complete, "CONNECT", "/a//b", 1, "", "",
       "/a//b"},
      // Header lines: OWS trimmed, empty value, odd names left for refusalReason.
      {"GET / HTTP/1.1\r\nA:  b c \t\r\nB:\r\nBad Name: v\r\nC: \x01\r\n\r\n", HeadStatus::complete,
       "GET", "/", 1, "", "", "/", "", false, 4},
      // Incomplete heads.
      {"GET / HTTP/1.1\r\nHost: x\r\n", HeadStatus::incomplete},
      {"GET / HTT", HeadStatus::incomplete},
      // Unreadable request lines.
      {"GET  / HTTP/1.1\r\n\r\n", HeadStatus::bad},
      {" GET / HTTP/1.1\r\n\r\n", HeadStatus::bad},
      {"GET / HTTP/1.1 \r\n\r\n", HeadStatus::bad},
      {"GET /\r\n\r\n", HeadStatus::bad},
      {"GET / HTTP/2.0\r\n\r\n", HeadStatus::bad},
      {"GET / HTTP/0.9\r\n\r\n", HeadStatus::bad},
      {"GET / HTTP/1.10\r\n\r\n", HeadStatus::bad},
      {"GET / http/1.1\r\n\r\n", HeadStatus::bad},
      {"GET / HTTP/1,1\r\n\r\n", HeadStatus::bad},
      {"G(T / HTTP/1.1\r\n\r\n", HeadStatus::bad},
      {"GET /a\x7f HTTP/1.1\r\n\r\n", HeadStatus::bad},
      {"GET /a\tb HTTP/1.1\r\n\r\n", HeadStatus::bad},
      {"GET /a#f HTTP/1.1\r\n\r\n", HeadStatus::bad},
      {"GET a/b HTTP/1.1\r\n\r\n", HeadStatus::bad},
      {"GET *x HTTP/1.1\r\n\r\n", HeadStatus::bad},
      {"GET 1http://h/ HTTP/1.1\r\n\r\n", HeadStatus::bad},
      {"GET ht_p://h/ HTTP/1.1\r\n\r\n", HeadStatus::bad},
      {"CONNECT h:1/x HTTP/1.1\r\n\r\n", HeadStatus::bad},
      {"GET /%4 HTTP/1.1\r\n\r\n", HeadStatus::bad},
      {"GET /%zz HTTP/1.1\r\n\r\n", HeadStatus::bad},
      {"GET /a%2 HTTP/1.1\r\n\r\n", HeadStatus::bad},
      {"\r\n\r\n", HeadStatus::bad},
      // Bare CR, obs-fold, a line without ":" and an empty name.
      {"GET / HTTP/1.1\rX\r\n\r\n", HeadStatus::bad},
      {"G\rT / HTTP/1.1\r\n\r\n", HeadStatus::bad},
      {"GET /a\rb HTTP/1.1\r\n\r\n", HeadStatus::bad},
      {"GET / HTTP/1.\r\r\n\r\n", HeadStatus::bad},
      {"GET / HTTP/1.1\r\nA: b\rc\r\n\r\n", HeadStatus::bad},
      {"GET / HTTP/1.1\r\nA: b\r\n\r\r\n", HeadStatus::bad},
      {"GET / HTTP/1.1\r\nA: b\r\n c\r\n\r\n", HeadStatus::bad},
      {"GET / HTTP/1.1\r\nA: b\r\n\tc\r\n\r\n", HeadStatus::bad},
      {"GET / HTTP/1.1\r\nNoColon\r\n\r\n", HeadStatus::bad},
      {"GET / HTTP/1.1\r\n: v\r\n\r\n", HeadStatus::bad},
  };
  // One head is used for all rows, so anything left from an earlier row shows up: "/a?" sets
  // hasQuery, and the POST row after it expects it to be false again.
  RequestHead head;
  for (const HeadCase& c : cases) {
    SCOPED_TRACE(c.bytes);
    HeadResult r = parseRequestHead(c.bytes, head);
    ASSERT_EQ(r.status, c.status);
    // The parsed parts are compared only for a complete head; for the others the status is all
    // that is checked.
    if (r.status != HeadStatus::complete) continue;
    // Each complete row is a single head with nothing after it, so its length is that of the whole
    // row.
    EXPECT_EQ(r.length, c.bytes.size());
    EXPECT_EQ(head.method, c.method);
    EXPECT_EQ(head.target, c.target);
    EXPECT_EQ(head.versionMajor, 1);
    EXPECT_EQ(head.versionMinor, c.minor);
    EXPECT_EQ(head.scheme, c.scheme);
    EXPECT_EQ(head.authority, c.authority);
    EXPECT_EQ(head.path, c.path);
    EXPECT_EQ(head.query, c.query);
    EXPECT_EQ(head.hasQuery, c.hasQuery);
    EXPECT_EQ(head.headers.size(), c.headers);
  }
}

TEST(ParseRequestHead, HeaderFieldsAreViewsWithoutSurroundingWhiteSpace) {
  // The value of Host has a tab before it and a space after it, and both must go, while the two
  // spaces inside "b  c" must stay. Lines end in LF alone, which the offsets below depend on.
  const std::string bytes = "GET / HTTP/1.1\nHost:\t127.0.0.1:9001 \nX-Empty:\nA: b  c\n\n";
  RequestHead head;
  ASSERT_EQ(parseRequestHead(bytes, head).status, HeadStatus::complete);
  ASSERT_EQ(head.headers.size(), 3u);
  EXPECT_EQ(head.headers[0].name, "Host");
  EXPECT_EQ(head.headers[0].value, "127.0.0.1:9001");
  EXPECT_EQ(head.headers[1].value, "");
  EXPECT_EQ(head.headers[2].value, "b  c");
  // Comparing addresses shows that the name was not copied: the request line takes 14 bytes and
  // its LF one, so "Host" starts at 15. Such views are valid only as long as the bytes are.
  EXPECT_EQ(head.headers[0].name.data(), bytes.data() + 15);
  EXPECT_EQ(head.path.data(), bytes.data() + 4);  // no escape: a view of the target
}

TEST(ParseRequestHead, PipelinedHeadsAndReuseOfTheHead) {
  const std::string first = "POST /%7Ea HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n";
  const std::string second = "GET /b HTTP/1.0\r\n\r\n";
  const std::string bytes = first + second;
  RequestHead head;
  HeadResult r = parseRequestHead(bytes, head);
  ASSERT_EQ(r.status, HeadStatus::complete);
  // The length ends at the first head's blank line although a second head follows, so the caller
  // can use it as the offset of what comes next.
  EXPECT_EQ(r.length, first.size());
  EXPECT_EQ(head.path, "/~a");
  EXPECT_EQ(head.headers.size(), 2u);

  // Parsing into the same head replaces what the first one left: the two fields, the version and
  // the decoded path are all checked below.
  r = parseRequestHead(std::string_view(bytes).substr(r.length), head);
  ASSERT_EQ(r.status, HeadStatus::complete);
  EXPECT_EQ(r.length, second.size());
  EXPECT_EQ(head.method, "GET");
  EXPECT_EQ(head.path, "/b");
  EXPECT_EQ(head.versionMinor, 0);
  EXPECT_TRUE(head.headers.empty());
  // "/b" has no escape and needs no decoded copy, so the "/~a" decoded for the first request must
  // be gone.
  EXPECT_TRUE(head.decodedPath.empty());
}

// The head views `bytes`, which must outlive it.
RequestHead parsed(const std::string& bytes) {
  RequestHead head;
  HeadResult r = parseRequestHead(bytes, head);
  EXPECT_EQ(r.status, HeadStatus::complete) << bytes;
  return head;
}

// The sender, anything in between and this server must agree on where a body ends, or the rest of
// one request is read as the next. Whatever could be read in two ways is therefore refused instead
// of being settled by a preference.
TEST(RequestFraming, SmugglingCases) {
  struct Case {
    std::string headers;
    bool ok;
    BodyKind kind = BodyKind::none;
    std::uint64_t length = 0;
    std::string version = "1.1";
  };
  // Repeated lengths pass when they are equal, on two lines or in one list, and fail when they
  // differ. The largest 64-bit value passes and one more fails instead of wrapping to 0. A length
  // together with chunked fails in either order, and so does chunked in an HTTP/1.0 request.
  const Case cases[] = {
      {"", true},
      {"Content-Length: 0\r\n", true, BodyKind::length, 0},
      {"Content-Length: 42\r\n", true, BodyKind::length, 42},
      {"Content-Length: 18446744073709551615\r\n", true, BodyKind::length, UINT64_MAX},
      {"Content-Length: 5\r\ncontent-length: 5\r\n", true, BodyKind::length, 5},
      {"Content-Length: 5, 5\r\n", true, BodyKind::length, 5},
      {"Transfer-Encoding: chunked\r\n", true, BodyKind::chunked},
      {"Transfer-Encoding: CHUNKED\r\n", true, BodyKind::chunked},
      {"Content-Length: 5\r\nContent-Length: 6\r\n", false},
      {"Content-Length: 5, 6\r\n", false},
      {"Content-Length: 5,\r\n", false},
      {"Content-Length:\r\n", false},
      {"Content-Length: +5\r\n", false},
      {"Content-Length: -1\r\n", false},
      {"Content-Length: 0x10\r\n", false},
      {"Content-Length: 1 2\r\n", false},
      {"Content-Length: 18446744073709551616\r\n", false},
      {"Content-Length: 000000000000000000001\r\n", false},
      {"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", false},
      {"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", false},
      {"Transfer-Encoding: gzip, chunked\r\n", false},
      {"Transfer-Encoding: chunked, chunked\r\n", false},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", false},
      {"Transfer-Encoding: identity\r\n", false},
      {"Transfer-Encoding: chunked;q=1\r\n", false},
      {"Transfer-Encoding: xchunked\r\n", false},
      {"Transfer-Encoding:\r\n", false},
      {"Transfer-Encoding: chunked\r\n", false, BodyKind::none, 0, "1.0"},
      {"Content-Length: 3\r\n", true, BodyKind::length, 3, "1.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers + c.version);
    const std::string bytes = "POST / HTTP/" + c.version + "\r\nHost: x\r\n" + c.headers + "\r\n";
    RequestHead head = parsed(bytes);
    Framing f = requestFraming(head);
    EXPECT_EQ(f.ok, c.ok);
    // A refused framing has no meaningful kind or length, so neither is compared.
    if (!c.ok) continue;
    EXPECT_EQ(f.kind, c.kind);
    EXPECT_EQ(f.length, c.length);
  }
}

TEST(RefusalReason, ReasonsAndTheirOrder) {
  struct Case {
    std::string head;
    std::string_view reason;
  };
  // The last row needs the s suffix: as a plain literal it would end at its NUL byte when made
  // into a string, and the head would be cut off there. Bytes from 0x80 up are accepted in a value
  // but not in a name.
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: example.com\r\n\r\n", ""},
      {"GET / HTTP/1.0\r\n\r\n", ""},
      {"GET / HTTP/1.1\r\nhOsT: a\r\nX: \x80\xff obs-text\r\n\r\n", ""},
      {"GET / HTTP/1.1\r\n\r\n", "missing required Host header"},
      // The Host reasons come before any header's own.
      {"GET / HTTP/1.1\r\nBad Name: v\r\n\r\n", "missing required Host header"},
      {"GET / HTTP/1.1\r\nX: \x01\r\nHost: a\r\nhost: a\r\n\r\n", "too many Host headers"},
      {"GET / HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", "too many Host headers"},
      {"GET / HTTP/1.1\r\nBad Name: v\r\nHost: a b\r\n\r\n", "malformed Host header"},
      // Each header in turn, its name before its value.
      {"GET / HTTP/1.1\r\nHost: a\r\nBad Name: v\r\nX: \x01\r\n\r\n", "invalid header name"},
      {"GET / HTTP/1.1\r\nHost: a\r\nX: \x01\r\nBad Name: v\r\n\r\n", "invalid header value"},
      {"GET / HTTP/1.1\r\nHost: a\r\nBad(: \x01\r\n\r\n", "invalid header name"},
      {"GET / HTTP/1.1\r\nHost: a\r\nX\xc3\xa9: v\r\n\r\n", "invalid header name"},
      {"GET / HTTP/1.1\r\nHost: a\r\nX : v\r\n\r\n", "invalid header name"},
      {"GET / HTTP/1.1\r\nHost: a\r\nX: a\x7f\r\n\r\n", "invalid header value"},
      {"GET / HTTP/1.1\r\nHost: a\r\nX: a\0b\r\n\r\n"s, "invalid header value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    // All of these heads parse as complete. Being readable and being acceptable are separate
    // steps, and refusalReason judges only the second.
    RequestHead head = parsed(c.head);
    EXPECT_EQ(refusalReason(head), c.reason);
  }
}

TEST(RefusalReason, HostValues) {
  // An empty host is accepted, and so is an empty port as in "h:". A colon inside brackets belongs
  // to the address, not to a port.
  const std::string_view accepted[] = {
      "",      "example.com", "example.com:9001", "127.0.0.1:9001",
      "[::1]", "[::1]:9001",  "[v1.x]",           "a-b_c~d",
      "h:",    "x%41y",       "!$&'()*+,;=",
  };
  const std::string_view refused[] = {
      "a b",  "a/b", "a?b",    "a#b",     "user@host", "a\\b", "h\xc3\xa9", "h:x", "h:1:2", "[::1",
      "::1]", "[]",  "[::1]x", "[::1]:a", "[a/b]",     "a\tb", "h:80 ",     "<h>", "h\"",   "a[b]",
  };
  RequestHead head;
  for (std::string_view value : accepted) {
    head.headers = {Header{"Host", value}};
    // The fields are set by hand here, without a parse, so collectFacts has to run after each
    // change and before refusalReason is asked.
    collectFacts(head);
    EXPECT_EQ(refusalReason(head), "") << value;
  }
  for (std::string_view value : refused) {
    head.headers = {Header{"Host", value}};
    collectFacts(head);
    EXPECT_EQ(refusalReason(head), "malformed Host header") << value;
  }
}

TEST(WantsClose, ConnectionTokensAndVersion) {
  struct Case {
    std::string head;
    bool close;
  };
  // HTTP/1.1 stays open unless a "close" token is found, and HTTP/1.0 closes unless "keep-alive"
  // is. When both are present "close" wins in either version. Tokens count from any Connection
  // line and in any case, but only whole: "closed" is not "close".
  const Case cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nConnection: close\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nConnection: Upgrade, CLOSE\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nConnection: keep-alive\r\nConnection: close\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nConnection: closed\r\n\r\n", false},
      {"GET / HTTP/1.0\r\n\r\n", true},
      {"GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", false},
      {"GET / HTTP/1.0\r\nConnection: foo\r\nConnection: keep-alive\r\n\r\n", false},
      {"GET / HTTP/1.0\r\nConnection: keep-alive, close\r\n\r\n", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wantsClose(parsed(c.head)), c.close) << c.head;
  }
}

// Only commas separate elements, and white space is trimmed around each one, so "a close" is a
// single element that does not match. Empty elements, as in "a,,close,", are passed over.
TEST(HeaderHasToken, CommaListsWithWhiteSpaceAnyCase) {
  EXPECT_TRUE(headerHasToken("close", "close"));
  EXPECT_TRUE(headerHasToken(" a ,\tClose\t, b", "close"));
  EXPECT_TRUE(headerHasToken("a,,close,", "close"));
  EXPECT_FALSE(headerHasToken("closed", "close"));
  EXPECT_FALSE(headerHasToken("a close", "close"));
  EXPECT_FALSE(headerHasToken("", "close"));
}

// The boundaries are wider than in headerHasToken: white space separates tokens as well as commas
// do, so "a 100-continue, b" holds. A semicolon is no boundary, so "100-continue;a=1" does not.
TEST(ExpectsContinue, TokenBoundaries) {
  const std::string_view holds[] = {"100-continue",     "100-Continue",      " 100-CONTINUE\t",
                                    "foo,100-continue", "a 100-continue, b", "x\t100-continue"};
  const std::string_view lacks[] = {
      "",           "200-ok",      "100-continuex", "x100-continue", "100-continue;a=1",
      "100-contin", "100_continue"};
  for (std::string_view v : holds) EXPECT_TRUE(expectsContinue(v)) << v;
  for (std::string_view v : lacks) EXPECT_FALSE(expectsContinue(v)) << v;
}

}  // namespace
}  // namespace http
