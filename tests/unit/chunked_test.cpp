// SPDX-License-Identifier: Apache-2.0
// The chunked body decoder: a table of bodies, every split of them, the end of
// the body, final errors, the output bound and the limits on its lines.
#include "http/body/chunked.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace http {
namespace {

using Status = ChunkedDecoder::Status;

// What a decoder made of a whole input: the status of the last feed, the data,
// and where the body ended within the input (for done).
struct Outcome {
  // A body that ends too early leaves needMore here, since nothing tells the decoder that the
  // input is over.
  Status status;
  std::string data;
  // Stays 0 for needMore and bad, so it carries meaning only beside done.
  std::size_t end = 0;
  // The split tests compare whole outcomes, so a split must agree in status, data and end
  // together.
  bool operator==(const Outcome&) const = default;
};

// Feeds `body` in the pieces that `cuts` (ascending offsets) marks off.
Outcome decodeInPieces(std::string_view body, const std::vector<std::size_t>& cuts) {
  ChunkedDecoder decoder;
  Outcome o{Status::needMore, {}};
  std::size_t start = 0;
  // One more piece than there are cuts: the last runs to the end of the body. No cuts give a
  // single piece, and equal or outermost cuts give empty ones.
  for (std::size_t k = 0; k <= cuts.size(); ++k) {
    std::size_t stop = k < cuts.size() ? cuts[k] : body.size();
    // Every piece appends to the same string, so data from earlier pieces stays in front.
    ChunkedDecoder::Result r = decoder.feed(body.substr(start, stop - start), &o.data);
    o.status = r.status;
    if (r.status != Status::needMore) {
      // consumed counts from the start of this piece. With "0\r\n\r\n" cut at 3, the second feed
      // consumes 2 and the end is 3 + 2 = 5.
      o.end = start + r.consumed;
      break;
    }
    // Without an output bound, needMore means the whole piece was taken. The next piece starts at
    // stop, so bytes left over here would be lost.
    EXPECT_EQ(r.consumed, stop - start);
    start = stop;
  }
  // Where an error was noticed is dropped, which leaves bad outcomes to be compared by status and
  // data alone.
  if (o.status != Status::done) o.end = 0;
  // The count covers all feeds together, and also the data delivered before an error.
  EXPECT_EQ(decoder.decoded(), o.data.size());
  return o;
}

Outcome decodeWhole(std::string_view body) {
  return decodeInPieces(body, {});
}

struct Case {
  std::string body;
  Status status;
  // For bad and needMore this is the data already delivered when the input failed or ran out.
  std::string data = {};
};

const std::vector<Case>& cases() {
  // Built on the first call and shared by the table test and the split test, so a new row is tried
  // at every split too.
  static const std::vector<Case> table = {
      {"0\r\n\r\n", Status::done},
      {"5\r\nhello\r\n0\r\n\r\n", Status::done, "hello"},
      {"3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", Status::done, "abcde"},
      {"A\r\n0123456789\r\n0\r\n\r\n", Status::done, "0123456789"},
      {"a\r\n\r\n\r\n\r\n\r\n\r\n\r\n0\r\n\r\n", Status::done, "\r\n\r\n\r\n\r\n\r\n"},
      {"0003\r\nabc\r\n000\r\n\r\n", Status::done, "abc"},
      {"3;x\r\nabc\r\n0\r\n\r\n", Status::done, "abc"},
      {"3 ; x = y ;z\r\nabc\r\n0;last\r\n\r\n", Status::done, "abc"},
      {"3;x=\"a \\\" b\"\r\nabc\r\n0\r\n\r\n", Status::done, "abc"},
      {"3\t;x\t=\t\"\"\r\nabc\r\n0\r\n\r\n", Status::done, "abc"},
      // BWS before ";" and around "=", where an extension follows it.
      {"5;a=b\r\nhello\r\n0\r\n\r\n", Status::done, "hello"},
      {"5 ;a=b\r\nhello\r\n0\r\n\r\n", Status::done, "hello"},
      {"5 ; a = b\r\nhello\r\n0\r\n\r\n", Status::done, "hello"},
      {"5;a ;b\t;c=\"d\" ;e\r\nhello\r\n0\r\n\r\n", Status::done, "hello"},
      {"3\r\nabc\r\n0\r\nX-T: 1\r\nY:\r\n\r\n", Status::done, "abc"},
      // Incomplete bodies.
      {"", Status::needMore},
      {"5\r\nhel", Status::needMore, "hel"},
      {"5\r\nhello\r\n0\r\n", Status::needMore, "hello"},
      {"3;x=\"ab", Status::needMore},
      // Malformed chunk sizes.
      {"\r\n", Status::bad},
      {"g\r\n", Status::bad},
      {" 3\r\nabc\r\n0\r\n\r\n", Status::bad},
      {"-3\r\n", Status::bad},
      {"0x3\r\n", Status::bad},
      {"3 x\r\n", Status::bad},
      {"8000000000000000\r\n", Status::bad},
      {"10000000000000000\r\n", Status::bad},
      // Malformed extensions.
      {"3;\r\nabc\r\n", Status::bad},
      {"3;=y\r\n", Status::bad},
      {"3;x=\r\n", Status::bad},
      {"3;x=y z\r\n", Status::bad},
      {"3;x=(\r\n", Status::bad},
      {"3;x=\"a\"b\r\n", Status::bad},
      {"3;x=\"a\rb\"\r\n", Status::bad},
      {"3;x;\r\n", Status::bad},
      // White space before the line's CR: after a bare size, a name or a value.
      {"5 \r\nhello\r\n0\r\n\r\n", Status::bad},
      {"5\t\r\nhello\r\n0\r\n\r\n", Status::bad},
      {"3\r\nabc\r\n0 \r\n\r\n", Status::bad, "abc"},
      {"5;a \r\nhello\r\n0\r\n\r\n", Status::bad},
      {"5;a=b \r\nhello\r\n0\r\n\r\n", Status::bad},
      {"5 ; a = b\t\r\nhello\r\n0\r\n\r\n", Status::bad},
      {"5;a=\"b\" \r\nhello\r\n0\r\n\r\n", Status::bad},
      // Line ends: CRLF only, data followed by CRLF exactly.
      {"3\nabc\r\n0\r\n\r\n", Status::bad},
      {"3\rabc\r\n", Status::bad},
      {"3\r\nabcd\r\n0\r\n\r\n", Status::bad, "abc"},
      {"3\r\nabc\n0\r\n\r\n", Status::bad, "abc"},
      {"3\r\nabc\r\r\n", Status::bad, "abc"},
      {"0\r\n\n", Status::bad},
      {"0\r\n\r\r", Status::bad},
      // Malformed trailers.
      {"0\r\nX-T 1\r\n\r\n", Status::bad},
      {"0\r\n: 1\r\n\r\n", Status::bad},
      {"0\r\n X: 1\r\n\r\n", Status::bad},
      {"0\r\nX: a\x01\r\n\r\n", Status::bad},
      {"0\r\nX: 1\n\r\n", Status::bad},
  };
  return table;
}

TEST(ChunkedDecoder, Table) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.body);
    Outcome o = decodeWhole(c.body);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.data, c.data);
    // Each done row holds one body and nothing after it, so its end is the row's full length.
    if (c.status == Status::done) {
      EXPECT_EQ(o.end, c.body.size());
    }
  }
}

TEST(ChunkedDecoder, EverySplitGivesTheSameResult) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.body);
    const Outcome whole = decodeWhole(c.body);
    // Cuts at 0 and at the full size add an empty piece, which must leave the decoder's state as
    // it was.
    for (std::size_t cut = 0; cut <= c.body.size(); ++cut) {
      EXPECT_EQ(decodeInPieces(c.body, {cut}), whole) << "cut at " << cut;
    }
    // Cuts at 1 to size - 1 make pieces of one byte each: five bytes need four cuts.
    std::vector<std::size_t> bytewise;
    for (std::size_t k = 1; k < c.body.size(); ++k) bytewise.push_back(k);
    EXPECT_EQ(decodeInPieces(c.body, bytewise), whole) << "byte by byte";
  }
}

TEST(ChunkedDecoder, DoneStopsAtTheBodyEnd) {
  const std::string bytes = "2\r\nab\r\n0\r\n\r\nGET / HTTP/1.1\r\n";
  ChunkedDecoder decoder;
  std::string out;
  ChunkedDecoder::Result r = decoder.feed(bytes, &out);
  EXPECT_EQ(r.status, Status::done);
  // 3 bytes of size line, 4 of data with its CRLF and 5 of last chunk and empty trailer; the next
  // request is left unread.
  EXPECT_EQ(r.consumed, 12u);
  EXPECT_EQ(out, "ab");
  // A finished decoder takes nothing more.
  r = decoder.feed("x", &out);
  EXPECT_EQ(r.status, Status::done);
  EXPECT_EQ(r.consumed, 0u);
}

TEST(ChunkedDecoder, BadIsFinal) {
  ChunkedDecoder decoder;
  EXPECT_EQ(decoder.feed("z", nullptr).status, Status::bad);
  // This body is valid by itself, so only the remembered error can make it bad.
  EXPECT_EQ(decoder.feed("0\r\n\r\n", nullptr).status, Status::bad);
}

TEST(ChunkedDecoder, MaxOutStopsAppending) {
  const std::string body = "4\r\nabcd\r\n4\r\nefgh\r\n0\r\n\r\n";
  ChunkedDecoder decoder;
  std::string out;
  // The bound of 6 falls inside the second chunk, after two of its four bytes.
  ChunkedDecoder::Result r = decoder.feed(body, &out, 6);
  EXPECT_EQ(r.status, Status::needMore);
  EXPECT_EQ(out, "abcdef");
  EXPECT_EQ(r.consumed, 14u);  // up to and including "ef"
  // At the bound nothing more is consumed; with room the rest decodes.
  EXPECT_EQ(decoder.feed(std::string_view(body).substr(14), &out, 6).consumed, 0u);
  // The same offset again, as the refused feed consumed nothing; leaving out the third argument
  // lifts the bound of 6.
  r = decoder.feed(std::string_view(body).substr(14), &out);
  EXPECT_EQ(r.status, Status::done);
  EXPECT_EQ(out, "abcdefgh");
  EXPECT_EQ(decoder.decoded(), 8u);
}

TEST(ChunkedDecoder, BodyOfExactlyMaxOutCompletes) {
  ChunkedDecoder decoder;
  std::string out;
  // The bound is reached by the last data byte, yet the framing behind it is still consumed: a
  // full output stops only further data.
  ChunkedDecoder::Result r = decoder.feed("3\r\nabc\r\n0\r\n\r\n", &out, 3);
  EXPECT_EQ(r.status, Status::done);
  EXPECT_EQ(out, "abc");
}

TEST(ChunkedDecoder, NullOutDiscardsButCounts) {
  ChunkedDecoder decoder;
  // With no output the bound of 1 has no effect, and 5 + 3 bytes are counted.
  ChunkedDecoder::Result r = decoder.feed("5\r\nhello\r\n3\r\nabc\r\n0\r\n\r\n", nullptr, 1);
  EXPECT_EQ(r.status, Status::done);
  EXPECT_EQ(decoder.decoded(), 8u);
}

TEST(ChunkedDecoder, SizeLineAndTrailerAreBounded) {
  {
    ChunkedDecoder decoder;
    // The extension is well formed and its line never ends, so its length alone must bring bad
    // instead of needMore.
    std::string line = "1;x=" + std::string(5000, 'a');
    EXPECT_EQ(decoder.feed(line, nullptr).status, Status::bad);
  }
  {
    ChunkedDecoder decoder;
    // Leading zeros do not overflow the size: 4001 digits still mean 1, and a line this long is
    // within the limit.
    std::string line = std::string(4000, '0') + "1\r\na\r\n0\r\n\r\n";
    EXPECT_EQ(decoder.feed(line, nullptr).status, Status::done);
  }
  {
    ChunkedDecoder decoder;
    std::string trailer = "0\r\n";
    // Each line is valid and only 109 bytes long; it is the sum, 109,000 bytes, that must be
    // refused.
    for (int k = 0; k < 1000; ++k) trailer += "X-Pad: " + std::string(100, 'p') + "\r\n";
    EXPECT_EQ(decoder.feed(trailer, nullptr).status, Status::bad);
  }
}

TEST(ChunkedDecoder, LargestChunkSizeIsAccepted) {
  ChunkedDecoder decoder;
  // This is 2^63 - 1; one more, 8000000000000000, is a bad row in the table. Three bytes of the
  // chunk arrive, so the decoder waits for the rest.
  ChunkedDecoder::Result r = decoder.feed("7fffffffffffffff\r\nabc", nullptr);
  EXPECT_EQ(r.status, Status::needMore);
  EXPECT_EQ(decoder.decoded(), 3u);
}

}  // namespace
}  // namespace http
