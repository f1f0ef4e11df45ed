// SPDX-License-Identifier: Apache-2.0
// The chunked body decoder's state machine: chunk sizes, extensions, data
// and trailers, with the limits on its lines and on its output.
#include "http/body/chunked.hpp"

#include <algorithm>

#include "http/text/byte_class.hpp"

namespace http {

namespace {

// The largest chunk size accepted is below 2^63; a size at or above this
// bound before its next digit would pass it.
constexpr std::uint64_t sizeShiftLimit = std::uint64_t{1} << 59;

}  // namespace

// The position in the framing is kept in members, so a piece may end between any two bytes and the
// next feed goes on from there. Chunk data is taken in runs, the rest one byte per turn. Fed
// "4\r\nwxyz\r\n0\r\n\r\n", it appends "wxyz" and returns done with 14 bytes consumed.
ChunkedDecoder::Result ChunkedDecoder::feed(std::string_view in, std::string* out,
                                            std::size_t maxOut) {
  std::size_t i = 0;
  // The offending byte is not counted as consumed. The failed state stays, so later feeds return
  // bad as well.
  auto fail = [&] {
    state_ = State::failed;
    return Result{Status::bad, i};
  };

  while (i < in.size()) {
    if (state_ == State::data) {
      std::uint64_t take = std::min<std::uint64_t>(remaining_, in.size() - i);
      if (out != nullptr) {
        // This test comes first because the subtraction below would wrap if `out` already held
        // more than maxOut. It stops only at a data byte: with `out` full, the framing after a
        // chunk is still consumed, so the end of the body can be reached.
        if (out->size() >= maxOut) return {Status::needMore, i};
        take = std::min<std::uint64_t>(take, maxOut - out->size());
        out->append(in.data() + i, static_cast<std::size_t>(take));
      }
      i += static_cast<std::size_t>(take);
      remaining_ -= take;
      decoded_ += take;
      // A chunk may span many feeds; only its last byte moves the state on, which leaves
      // remaining_ at 0 for the next size line.
      if (remaining_ == 0) state_ = State::dataCr;
      continue;
    }

    const char c = in[i];
    switch (state_) {
      case State::size:
      case State::extStart:
      case State::extNameStart:
      case State::extName:
      case State::extAfterName:
      case State::extValueStart:
      case State::extToken:
      case State::extQuoted:
      case State::extEscape:
      case State::extQuotedEnd:
        // Counts each byte of the size line up to and including its CR; the 4097th fails, however
        // the line is split over feeds.
        if (++lineBytes_ > maxSizeLine) return fail();
        break;
      case State::trailerStart:
      case State::trailerName:
      case State::trailerValue:
      case State::trailerLf:
      case State::endLf:
        // Never reset between trailer lines, so the limit covers the whole block, the final CRLF
        // included.
        if (++trailerBytes_ > maxTrailer) return fail();
        break;
      default:
        break;
    }

    switch (state_) {
      case State::size: {
        const int digit = hexDigitValue(c);
        if (digit >= 0) {
          if (remaining_ >= sizeShiftLimit) return fail();
          // Needs remaining_ to be 0 when the line starts. For "1a" it goes 0, 1, then 1 * 16 + 10
          // = 26.
          remaining_ = remaining_ * 16 + static_cast<std::uint64_t>(digit);
        } else if (lineBytes_ == 1) {
          return fail();  // no digit at all
        } else if (c == '\r') {
          state_ = State::sizeLf;
        } else if (c == ';') {
          state_ = State::extNameStart;
        } else if (isWhiteSpace(c)) {
          state_ = State::extStart;
        } else {
          return fail();
        }
        break;
      }
      // BWS stands only before ";" and around "=": white space after the
      // size, a name or a value must lead to another extension, not to CR.
      case State::extStart:
        if (c == ';') {
          state_ = State::extNameStart;
        } else if (!isWhiteSpace(c)) {
          return fail();
        }
        break;
      // A name must follow each ";", so "5;\r\n" is malformed.
      case State::extNameStart:
        if (isTokenChar(c)) {
          state_ = State::extName;
        } else if (!isWhiteSpace(c)) {
          return fail();
        }
        break;
      case State::extName:
        if (isTokenChar(c)) break;
        if (c == '=') {
          state_ = State::extValueStart;
        } else if (c == ';') {
          state_ = State::extNameStart;
        } else if (c == '\r') {
          state_ = State::sizeLf;
        } else if (isWhiteSpace(c)) {
          state_ = State::extAfterName;
        } else {
          return fail();
        }
        break;
      case State::extAfterName:
        if (c == '=') {
          state_ = State::extValueStart;
        } else if (c == ';') {
          state_ = State::extNameStart;
        } else if (!isWhiteSpace(c)) {
          return fail();
        }
        break;
      case State::extValueStart:
        if (c == '"') {
          state_ = State::extQuoted;
        } else if (isTokenChar(c)) {
          state_ = State::extToken;
        } else if (!isWhiteSpace(c)) {
          return fail();
        }
        break;
      case State::extToken:
        if (isTokenChar(c)) break;
        if (c == ';') {
          state_ = State::extNameStart;
        } else if (c == '\r') {
          state_ = State::sizeLf;
        } else if (isWhiteSpace(c)) {
          state_ = State::extStart;
        } else {
          return fail();
        }
        break;
      case State::extQuoted:
        if (c == '"') {
          state_ = State::extQuotedEnd;
        } else if (c == '\\') {
          state_ = State::extEscape;
        } else if (!isFieldText(c)) {
          return fail();
        }
        break;
      // The escaped byte is taken here so that a quote after "\" does not end the string.
      case State::extEscape:
        if (!isFieldText(c)) return fail();
        state_ = State::extQuoted;
        break;
      case State::extQuotedEnd:
        if (c == ';') {
          state_ = State::extNameStart;
        } else if (c == '\r') {
          state_ = State::sizeLf;
        } else if (isWhiteSpace(c)) {
          state_ = State::extStart;
        } else {
          return fail();
        }
        break;
      case State::sizeLf:
        if (c != '\n') return fail();
        lineBytes_ = 0;
        // A size of 0, with any number of zeros, marks the last chunk. The data state is thus
        // entered only with bytes to come.
        state_ = remaining_ == 0 ? State::trailerStart : State::data;
        break;
      // The data must be exactly as long as announced: "3\r\nabcd" fails at the "d".
      case State::dataCr:
        if (c != '\r') return fail();
        state_ = State::dataLf;
        break;
      case State::dataLf:
        if (c != '\n') return fail();
        state_ = State::size;
        break;
      // Trailer fields are checked for form and dropped; none of their bytes reach `out`. An empty
      // line ends the body.
      case State::trailerStart:
        if (c == '\r') {
          state_ = State::endLf;
        } else if (isTokenChar(c)) {
          state_ = State::trailerName;
        } else {
          return fail();
        }
        break;
      case State::trailerName:
        if (c == ':') {
          state_ = State::trailerValue;
        } else if (!isTokenChar(c)) {
          return fail();
        }
        break;
      case State::trailerValue:
        if (c == '\r') {
          state_ = State::trailerLf;
        } else if (!isFieldText(c)) {
          return fail();
        }
        break;
      case State::trailerLf:
        if (c != '\n') return fail();
        state_ = State::trailerStart;
        break;
      case State::endLf:
        if (c != '\n') return fail();
        state_ = State::finished;
        // Returns past the ++i below, hence i + 1 to count the LF. Bytes after it are left to the
        // caller: "0\r\n\r\nGET" consumes 5.
        return {Status::done, i + 1};
      case State::finished:
        return {Status::done, i};
      case State::failed:
        return {Status::bad, i};
      case State::data:
        break;  // handled above
    }
    ++i;
  }

  // Reaching either state returns from inside the loop, so these two tests matter for an empty
  // `in` fed after the end or a failure.
  if (state_ == State::finished) return {Status::done, i};
  if (state_ == State::failed) return {Status::bad, i};
  return {Status::needMore, i};
}

}  // namespace http
