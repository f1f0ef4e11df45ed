// SPDX-License-Identifier: Apache-2.0
#pragma once
// What a handler writes its response body to.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace http {

// The body of one response, taken in whole pieces. Status and header fields
// are the server's defaults; the handler only supplies bytes.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Appends one piece of the body. What a write reports is not examined by
  // callers, so it reports nothing.
  virtual void write(std::string_view bytes) = 0;
  // Says that the whole body will be `total` bytes, before it is written, so
  // that its memory can be had at once.
  virtual void reserve(std::size_t total) { (void)total; }
  // Says what the body is, as a Content-Type value that outlives the answer
  // (a constant); a body whose type is not said is typed by its first bytes.
  virtual void contentType(std::string_view type) { (void)type; }
  // Appends one piece of `size` bytes that `fill` writes at the address it is
  // given: a long piece needs no copy of its own before it is written. By
  // default the piece is built apart and written as one.
  virtual void writeInPlace(std::size_t size, const std::function<void(char*)>& fill) {
    std::string piece(size, '\0');
    fill(piece.data());
    write(piece);
  }
};

}  // namespace http
