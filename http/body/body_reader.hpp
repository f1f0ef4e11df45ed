// SPDX-License-Identifier: Apache-2.0
#pragma once
// One request body read from bytes as they arrive, in either framing, into a
// sink or dropped, up to a limit. No socket here: the connection feeds it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/body/chunked.hpp"
#include "http/head/framing.hpp"

namespace http {

// Where the data bytes of a body go. The reader never gives it more than
// maxOutput() said before the feed.
class BodySink {
 public:
  virtual void append(std::string_view bytes) = 0;

 protected:
  ~BodySink() = default;
};

// Reads one request body from its bytes as they come, in the framing its
// head gave, into a sink or dropped, up to a limit.
class BodyReader {
 public:
  // Where the body stands after a feed.
  enum class Status {
    needMore,  // more bytes of the body are to come
    done,      // the body ended
    limit,     // `limit` bytes were taken (also when the body ended right there)
    bad,       // a malformed chunked body
  };

  BodyReader() = default;
  // A body framed as `framing`, read up to `limit` bytes. With `interim`, the
  // client waits for the interim answer before it sends the body.
  BodyReader(const Framing& framing, bool interim) { start(framing, interim); }
  // The same for the next body, in place.
  void start(const Framing& framing, bool interim);

  // Whether there is a body at all, and whether it has ended.
  bool announced() const { return kind_ != BodyKind::none; }
  bool done() const { return done_; }
  bool chunked() const { return kind_ == BodyKind::chunked; }
  // Bytes of a Content-Length body still to come.
  std::uint64_t remaining() const { return remaining_; }

  // True once, when the body is first read and the client waits to be asked
  // for it: the caller sends the interim answer.
  bool takeInterim();
  bool interimPending() const { return interim_; }

  // Reads the body from here on up to `limit` data bytes (counted from now).
  void setLimit(std::uint64_t limit);
  Status status() const;

  // The most data bytes that feeding `available` bytes can produce.
  std::size_t maxOutput(std::size_t available) const;
  // Consumes body bytes from the front of `in`, giving their data to `sink`
  // (or dropping it when null). Returns the bytes consumed.
  std::size_t feed(std::string_view in, BodySink* sink);

  // A Content-Length body may be read straight into its sink: how many bytes
  // may go there now (0 for a chunked body), and taking note of those read.
  std::uint64_t directWant() const;
  void tookDirect(std::size_t n);

 private:
  BodyKind kind_ = BodyKind::none;
  std::uint64_t remaining_ = 0;  // for BodyKind::length
  std::uint64_t limit_ = UINT64_MAX;
  std::uint64_t taken_ = 0;
  bool done_ = true;
  bool bad_ = false;
  bool interim_ = false;
  ChunkedDecoder chunkedDecoder_;
  std::string scratch_;  // decoded chunk data on its way to the sink
};

}  // namespace http
