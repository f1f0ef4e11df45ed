// SPDX-License-Identifier: Apache-2.0
#pragma once
// A request's head as parsed: views of its request line and header fields,
// the facts taken from the fields, and moving the views onto a copy.

#include <string>
#include <string_view>
#include <vector>

#include "http/head/framing.hpp"
#include "http/head/message.hpp"

namespace http {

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

  // Moves every view that lies within `from` to the same offset from `to`,
  // where a copy of those bytes stands: the head then views the copy, without
  // being parsed again. Views elsewhere (into decodedPath, the refusal texts,
  // empty ones that point nowhere) are left as they are.
  void rebase(std::string_view from, const char* to);
};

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

}  // namespace http
