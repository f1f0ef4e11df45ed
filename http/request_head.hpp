#pragma once
// The request head parser: a pure function over the connection's bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "http/framing.hpp"
#include "http/message.hpp"

namespace http {

// At most this many bytes are read before a request's line and header block
// must be complete.
inline constexpr std::size_t maxHeadBytes = 1'048'576 + 4'096;

// What the server asks of a head, taken from its header fields in one pass.
struct HeadFacts {
  Framing framing;
  // The reason for a 400 answer ("missing required Host header", ...), or empty.
  std::string_view refusal;
  bool closeToken = false;              // Connection holds "close"
  bool keepAliveToken = false;          // Connection holds "keep-alive"
  const Header* expect = nullptr;       // the first Expect field
  const Header* contentType = nullptr;  // the first Content-Type field
};

// The request line and header block of one request. The views point into the
// parsed bytes, except `path`, which may point into `decodedPath`.
struct RequestHead {
  std::string_view method;
  std::string_view target;
  int versionMajor = 1;
  int versionMinor = 1;
  std::vector<Header> headers;

  // The target taken apart. For an absolute-form target, scheme and authority
  // are set; for "*" and authority-form (CONNECT host:port) the path is empty.
  std::string_view scheme;
  std::string_view authority;
  std::string_view rawPath;  // as sent, still percent-encoded
  std::string_view path;     // percent-decoded
  std::string_view query;    // raw text after "?"
  bool hasQuery = false;
  std::string decodedPath;  // storage for `path` when it held escapes

  // Set when the head parsed as complete.
  HeadFacts facts;

  bool atLeast11() const { return http::atLeast11(versionMajor, versionMinor); }
};

enum class HeadStatus {
  complete,    // `length` bytes form the head, its blank line included
  incomplete,  // no blank line yet: read more (up to maxHeadBytes)
  bad,         // unreadable: the plain 400 answer
};

struct HeadResult {
  HeadStatus status;
  std::size_t length = 0;
};

// Offset just past the blank line that ends a head in `bytes`, searching from
// `from` (a previous search's end, to stay linear over many reads), or npos.
std::size_t findHeadEnd(std::string_view bytes, std::size_t from = 0);

// Fills head.facts from its header fields; parseRequestHead does it for
// every complete head.
void collectFacts(RequestHead& head);

// Parses one head at the start of `bytes` into `head` (whose vectors are reused).
HeadResult parseRequestHead(std::string_view bytes, RequestHead& head);

// The facts of a complete head.
inline const Framing& requestFraming(const RequestHead& head) {
  return head.facts.framing;
}

// The reason appended to the 400 answer for a head that parsed but is refused
// ("missing required Host header", ...), or empty when it is acceptable.
inline std::string_view refusalReason(const RequestHead& head) {
  return head.facts.refusal;
}

// True when the request asks for the connection to close after its response:
// a "close" token in Connection, or HTTP/1.0 without "keep-alive".
inline bool wantsClose(const RequestHead& head) {
  return head.facts.closeToken || (!head.atLeast11() && !head.facts.keepAliveToken);
}

// True when the comma-separated header `value` holds `token` (any case).
bool headerHasToken(std::string_view value, std::string_view token);

// True when an Expect value holds "100-continue" (any case) as a token: bounded
// by the start or end of the value, a space, a comma or a tab.
bool expectsContinue(std::string_view expectValue);

}  // namespace http
