#pragma once
// What a handler writes its response body to.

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
};

}  // namespace http
