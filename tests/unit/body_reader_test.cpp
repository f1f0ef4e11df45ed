// SPDX-License-Identifier: Apache-2.0
// Bodies read from bytes in pieces of any size: both framings, the limit, the
// interim answer, and reading straight into the sink.
#include "http/body/body_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace http {
namespace {

class StringSink final : public BodySink {
 public:
  void append(std::string_view bytes) override { data.append(bytes); }
  std::string data;
};

Framing lengthOf(std::uint64_t n) {
  return Framing{true, BodyKind::length, n};
}
const Framing chunked{true, BodyKind::chunked, 0};

// One body with its limit and the outcome expected. Reaching the limit counts as limit even when
// the body has no more data: five bytes under a limit of 5 end in limit, not done.
struct Case {
  const char* name;
  Framing framing;
  std::string bytes;  // the body and whatever follows it
  std::uint64_t limit;
  BodyReader::Status status;
  std::string data;      // what reached the sink
  std::size_t consumed;  // bytes of `bytes` that were the body's
};

// In the Chunked row the 15 bytes consumed are 3 for the size line, 5 of data, 2 for the line end
// after it and 5 for the last chunk and the empty line; GET stays for whoever reads next.
const Case cases[] = {
    {"Length", lengthOf(5), "helloGET", 100, BodyReader::Status::done, "hello", 5},
    {"LengthShort", lengthOf(9), "hello", 100, BodyReader::Status::needMore, "hello", 5},
    {"LengthAtLimit", lengthOf(5), "hello", 5, BodyReader::Status::limit, "hello", 5},
    {"LengthOverLimit", lengthOf(9), "helloworld", 4, BodyReader::Status::limit, "hell", 4},
    {"Chunked", chunked, "5\r\nhello\r\n0\r\n\r\nGET", 100, BodyReader::Status::done, "hello", 15},
    {"ChunkedWithExtension", chunked, "5 ;a=b\r\nhello\r\n0\r\n\r\n", 100, BodyReader::Status::done,
     "hello", 20},
    {"ChunkedAtLimit", chunked, "5\r\nhello\r\n0\r\n\r\n", 5, BodyReader::Status::limit, "hello",
     10},
    {"ChunkedSizeThenSpace", chunked, "5 \r\nhello\r\n0\r\n\r\n", 100, BodyReader::Status::bad, "",
     2},
    {"ChunkedNotHex", chunked, "x\r\n", 100, BodyReader::Status::bad, "", 0},
};

// Feeds `bytes` in pieces of `piece` bytes; returns the bytes consumed.
std::size_t feedInPieces(BodyReader& body, std::string_view bytes, std::size_t piece,
                         StringSink* sink) {
  // Counts what the reader took, while the loop's own offset counts what was offered. The two
  // differ whenever a feed leaves bytes behind.
  std::size_t consumed = 0;
  std::string pending;
  for (std::size_t at = 0; at < bytes.size() && body.status() == BodyReader::Status::needMore;) {
    const std::size_t n = std::min(piece, bytes.size() - at);
    pending.append(bytes.substr(at, n));
    at += n;
    // A feed may take less than it is given, so the untaken bytes stay at the front of the pending
    // text and are offered again with the next piece. Dropping them would lose part of the
    // framing.
    const std::size_t used = body.feed(pending, sink);
    consumed += used;
    pending.erase(0, used);
  }
  return consumed;
}

TEST(BodyReaderTest, TableInEveryPieceSize) {
  for (const Case& c : cases) {
    // Runs from single bytes up to the whole input at once, so every boundary inside a size line
    // or line end is met.
    for (std::size_t piece = 1; piece <= c.bytes.size(); ++piece) {
      BodyReader body(c.framing, false);
      body.setLimit(c.limit);
      StringSink sink;
      const std::size_t consumed = feedInPieces(body, c.bytes, piece, &sink);
      EXPECT_EQ(body.status(), c.status) << c.name << " in pieces of " << piece;
      EXPECT_EQ(sink.data, c.data) << c.name << " in pieces of " << piece;
      // Where a chunked body stops at its limit depends on how its framing arrived.
      const bool exact = c.status == BodyReader::Status::done || c.framing.kind == BodyKind::length;
      if (exact) {
        EXPECT_EQ(consumed, c.consumed) << c.name << " in pieces of " << piece;
      }
    }
  }
}

TEST(BodyReaderTest, DroppingConsumesTheSameBytes) {
  for (const Case& c : cases) {
    BodyReader body(c.framing, false);
    body.setLimit(c.limit);
    // With no sink the data is discarded, yet the limit still counts it: the status must match the
    // one the table gives for a real sink.
    const std::size_t consumed = body.feed(c.bytes, nullptr);
    EXPECT_EQ(body.status(), c.status) << c.name;
    if (c.status == BodyReader::Status::done || c.framing.kind == BodyKind::length) {
      EXPECT_EQ(consumed, c.consumed) << c.name;
    }
  }
}

TEST(BodyReaderTest, OutputNeverPassesWhatMaxOutputPromised) {
  BodyReader body(lengthOf(10), false);
  body.setLimit(7);
  // The smallest of three bounds holds: 100 bytes on offer, 10 in the body, 7 under the limit.
  // After three bytes are read, 4 are left under the limit.
  EXPECT_EQ(body.maxOutput(100), 7u);
  EXPECT_EQ(body.maxOutput(3), 3u);
  body.feed("abc", nullptr);
  EXPECT_EQ(body.maxOutput(100), 4u);
}

TEST(BodyReaderTest, LengthBodiesAreReadStraightIntoTheSink) {
  BodyReader body(lengthOf(10), false);
  body.setLimit(8);
  body.feed("abc", nullptr);
  EXPECT_EQ(body.directWant(), 5u);  // the limit, not the body's rest, bounds it
  // Reports bytes that reached the sink without passing through feed. They count like fed ones: 3
  // + 5 meets the limit of 8 and leaves 2 of the body's 10.
  body.tookDirect(5);
  EXPECT_EQ(body.status(), BodyReader::Status::limit);
  EXPECT_EQ(body.remaining(), 2u);
  // A chunked body never asks for a direct read, since its framing has to be taken out of the data
  // first.
  EXPECT_EQ(BodyReader(chunked, false).directWant(), 0u);
}

TEST(BodyReaderTest, InterimOnceAndOnlyForABody) {
  BodyReader body(lengthOf(3), true);
  EXPECT_TRUE(body.interimPending());
  EXPECT_TRUE(body.takeInterim());
  EXPECT_FALSE(body.takeInterim());
  // An empty body is done from the start, so there is nothing to invite with an interim answer.
  BodyReader none(lengthOf(0), true);
  EXPECT_FALSE(none.announced());
  EXPECT_FALSE(none.takeInterim());
  EXPECT_EQ(none.status(), BodyReader::Status::done);
}

TEST(BodyReaderTest, ANewLimitCountsFromThere) {
  // The handler's read stopped at its limit; the rest is dropped with its own.
  BodyReader body(lengthOf(20), false);
  body.setLimit(5);
  body.feed(std::string(20, 'x'), nullptr);
  EXPECT_EQ(body.status(), BodyReader::Status::limit);
  // Setting a limit again takes the reader out of its limit status. Five bytes were consumed
  // before, so of the next 20 only 15 belong to the body.
  body.setLimit(100);
  EXPECT_EQ(body.status(), BodyReader::Status::needMore);
  EXPECT_EQ(body.feed(std::string(20, 'x'), nullptr), 15u);
  EXPECT_EQ(body.status(), BodyReader::Status::done);
}

}  // namespace
}  // namespace http
