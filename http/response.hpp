#pragma once
// Framing of one response: status line, header fields and body bytes.

#include <cstddef>
#include <string>
#include <string_view>

namespace http {

// A body of at most this many bytes gets a Content-Length; a longer one is
// sent chunked (HTTP/1.1) or ended by closing the connection (HTTP/1.0).
inline constexpr std::size_t bodyHoldBytes = 2048;

// What the server knows about a response besides its body.
struct ResponseHead {
  int status = 200;
  std::string_view contentType;   // empty: typed by sniffing the body
  std::string_view extraHeaders;  // whole "Name: value\r\n" lines
  bool headRequest = false;       // HEAD: header fields only
  bool http11 = true;             // the request was HTTP/1.1 or later
  bool close = false;             // the connection closes after this response
  bool keepAlive10 = false;       // an HTTP/1.0 request that asked for keep-alive
};

// Appends the framed response to `out`. Returns true when the connection must
// close after it (a long body to an HTTP/1.0 client, or head.close).
bool appendResponse(std::string& out, const ResponseHead& head, std::string_view body);

// The content type of a body by its first bytes: HTML documents, plain text,
// else binary.
std::string_view sniffContentType(std::string_view body);

// The current time as an HTTP date ("Mon, 21 Dec 2026 09:14:29 GMT"),
// formatted at most once a second per thread.
std::string_view httpDate();

}  // namespace http
