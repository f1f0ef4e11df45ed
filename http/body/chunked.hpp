// SPDX-License-Identifier: Apache-2.0
#pragma once
// Incremental decoder of a chunked request body.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace http {

// Takes the bytes of a chunked body as they arrive, in pieces of any size.
class ChunkedDecoder {
 public:
  // Where the body stands after a feed: more to come, ended, or malformed.
  enum class Status { needMore, done, bad };
  // What one feed did.
  struct Result {
    Status status;
    std::size_t consumed;  // bytes of `in` used; on done, the body's end
  };

  // Decodes from `in`, appending data to `out` (or dropping it when `out` is
  // null) but never letting `out` grow beyond `maxOut` bytes; when that bound
  // stops it, the result is needMore with the bytes consumed so far.
  Result feed(std::string_view in, std::string* out, std::size_t maxOut = SIZE_MAX);

  // Data bytes decoded so far.
  std::uint64_t decoded() const { return decoded_; }

 private:
  // Longest chunk-size line, extensions included, and largest trailer block.
  static constexpr std::size_t maxSizeLine = 4096;
  static constexpr std::size_t maxTrailer = 64 * 1024;

  // Where the decoder stands in the chunked framing, between two bytes.
  enum class State {
    size,           // hex digits of the chunk size
    extStart,       // BWS, which only a ";" may follow
    extNameStart,   // BWS after ";", before the extension's name
    extName,        // the name's token characters
    extAfterName,   // BWS after the name: "=" or ";" follows
    extValueStart,  // BWS after "=", before a token or a quoted string
    extToken,       // a token value
    extQuoted,      // inside a quoted string
    extEscape,      // after "\" in a quoted string
    extQuotedEnd,   // after a quoted string: ";", CR or BWS
    sizeLf,         // the LF that ends the chunk-size line
    data,           // chunk data, remaining_ bytes still to come
    dataCr,         // the CR after the data
    dataLf,         // the LF after the data
    trailerStart,   // start of a trailer line, or of the final CRLF
    trailerName,    // a trailer field's name
    trailerValue,   // a trailer field's value up to its CR
    trailerLf,      // the LF that ends a trailer line
    endLf,          // the LF of the final CRLF
    finished,       // the body is complete
    failed,         // the body was malformed
  };
  State state_ = State::size;
  std::uint64_t remaining_ = 0;
  std::uint64_t decoded_ = 0;
  std::size_t lineBytes_ = 0;     // bytes of the current chunk-size line
  std::size_t trailerBytes_ = 0;  // bytes of the trailer block so far
};

}  // namespace http
