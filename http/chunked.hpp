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
  enum class Status { needMore, done, bad };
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
  enum class State { size, sizeExt, sizeLf, data, dataCr, dataLf, trailer, trailerLf, trailerLine, trailerLineLf, finished };
  State state_ = State::size;
  std::uint64_t remaining_ = 0;
  std::uint64_t decoded_ = 0;
  int sizeDigits_ = 0;
};

}  // namespace http
