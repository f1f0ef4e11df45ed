// SPDX-License-Identifier: Apache-2.0
#pragma once
// Framing of one response: status line, header fields and body bytes.

#include <cstddef>
#include <string>
#include <string_view>

namespace http {

// A body of at most this many bytes gets a Content-Length; a longer one is
// sent chunked (HTTP/1.1) or ended by closing the connection (HTTP/1.0).
inline constexpr std::size_t bodyHoldBytes = 2048;

// Every status the server answers with.
enum class Status {
  ok = 200,
  movedPermanently = 301,
  badRequest = 400,
  notFound = 404,
  expectationFailed = 417,
  headerFieldsTooLarge = 431,
  serviceUnavailable = 503,
};

// What the server knows about a response besides its body.
struct ResponseHead {
  Status status = Status::ok;
  std::string_view contentType = {};   // empty: typed by sniffing the body
  std::string_view extraHeaders = {};  // whole "Name: value\r\n" lines
  bool headRequest = false;            // HEAD: header fields only
  bool http11 = true;                  // the request was HTTP/1.1 or later
  bool close = false;                  // the connection closes after this response
  bool keepAlive10 = false;            // an HTTP/1.0 request that asked for keep-alive
};

// Whether the framing of a response with a body of `bodySize` bytes can end
// the body only by closing the connection: a long body to an HTTP/1.0 client.
bool framingCloses(const ResponseHead& head, std::size_t bodySize);

// Appends the framed response to `out`. Returns true when the connection must
// close after it (framingCloses, or head.close).
bool appendResponse(std::string& out, const ResponseHead& head, std::string_view body);

// Frames the body of at most bodyHoldBytes that `out` holds from `bodyAt` to
// its end, writing its head at `headAt`, before it: the body moves only when
// the head is not as long as the room left for it. Returns what
// appendResponse returns.
bool frameInPlace(std::string& out, std::size_t headAt, std::size_t bodyAt,
                  const ResponseHead& head);

// The room to leave for a head in front of a body framed in place: the
// length of the last head framed on this thread, which most heads repeat.
std::size_t likelyHeadBytes();

// What follows a head framed apart from its body.
struct FramedHead {
  bool close = false;     // as appendResponse returns it
  bool sendBody = false;  // the body's bytes follow the head
  std::string_view end;   // and then these (the end of a chunked body)
};

// Appends the status line and header fields of the response for `body` to
// `out`, but not the body: a large body can then be sent from where it is.
FramedHead appendResponseHead(std::string& out, const ResponseHead& head, std::string_view body);

// Appends the server's plain answer for requests it cannot serve: the status
// line, "Content-Type: text/plain", "Connection: close", and the status code
// and text as the body, followed by ": " and `reason` when there is one. It
// has no length: the connection closes after it.
void appendPlainAnswer(std::string& out, Status status, std::string_view reason = {});

// The interim answer to a client that waits to be asked for its body.
inline constexpr std::string_view continueAnswer = "HTTP/1.1 100 Continue\r\n\r\n";

// The content type of a body by its first bytes: HTML documents, plain text,
// else binary.
std::string_view sniffContentType(std::string_view body);

// The current time as an HTTP date ("Mon, 21 Dec 2026 09:14:29 GMT"),
// formatted at most once a second per thread.
std::string_view httpDate();

}  // namespace http
