// SPDX-License-Identifier: Apache-2.0
#pragma once
// Checks that bytes a server sent are a sequence of well-formed HTTP/1.1
// responses; shared by the fuzz targets that drive whole connections.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace fuzzcheck {

inline void check(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

inline bool isTokenChar(char c) {
  constexpr std::string_view separators = "()<>@,;:\\\"/[]?={} \t";
  return c > 0x20 && c < 0x7f && separators.find(c) == std::string_view::npos;
}

inline bool startsWithIgnoreCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = text[i];
    char b = prefix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a + 32);
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b + 32);
    if (a != b) return false;
  }
  return true;
}

inline bool parseDecimal(std::string_view text, std::uint64_t& value) {
  if (text.empty() || text.size() > 18) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return true;
}

// Skips a chunked body at the front of `rest`; false when it is malformed.
// A body cut short is accepted only when the stream was `truncated`: the
// stream ends with it.
inline bool cutShort(std::string_view& rest, bool truncated) {
  rest = {};
  return truncated;
}

inline bool skipChunked(std::string_view& rest, bool truncated) {
  for (;;) {
    std::size_t lineEnd = rest.find("\r\n");
    if (lineEnd == std::string_view::npos) return cutShort(rest, truncated);
    std::uint64_t size = 0;
    std::size_t i = 0;
    for (; i < lineEnd; ++i) {
      char c = rest[i];
      int digit = c >= '0' && c <= '9'   ? c - '0'
                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                         : -1;
      if (digit < 0 || i >= 15) return false;
      size = size * 16 + static_cast<std::uint64_t>(digit);
    }
    if (lineEnd == 0) return false;
    rest.remove_prefix(lineEnd + 2);
    if (size == 0) {
      if (rest.starts_with("\r\n")) {
        rest.remove_prefix(2);
        return true;
      }
      return std::string_view("\r\n").starts_with(rest) && cutShort(rest, truncated);
    }
    if (rest.size() < size + 2) return cutShort(rest, truncated);
    if (rest.substr(size, 2) != "\r\n") return false;
    rest.remove_prefix(size + 2);
  }
}

// Checks that `out` is a sequence of HTTP/1.1 responses. Without Content-Length
// or chunking a body runs to the end of the stream; a response to HEAD carries
// a length but no body, which shows as the next status line (or the end) where
// the body would begin. A stream ended by a reset may stop anywhere.
inline void checkResponses(std::string_view out, bool truncated) {
  std::string_view rest = out;
  while (!rest.empty()) {
    if (truncated && rest.size() < 13) return;
    check(rest.starts_with("HTTP/1.1 "), "response does not begin with HTTP/1.1");
    check(rest.size() >= 13, "status line cut short");
    const std::string_view code = rest.substr(9, 3);
    for (char c : code) check(c >= '0' && c <= '9', "status code is not three digits");
    check(code[0] >= '1' && code[0] <= '5', "status code out of range");
    check(rest[12] == ' ', "no space after the status code");
    std::size_t headEnd = rest.find("\r\n\r\n");
    if (headEnd == std::string_view::npos) {
      check(truncated, "response head never ends");
      return;
    }
    std::string_view head = rest.substr(0, headEnd + 2);
    rest.remove_prefix(headEnd + 4);

    std::size_t lineEnd = head.find("\r\n");
    for (char c : head.substr(13, lineEnd - 13)) {
      check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f,
            "control byte in the reason phrase");
    }
    head.remove_prefix(lineEnd + 2);
    bool haveLength = false;
    bool chunked = false;
    std::uint64_t length = 0;
    while (!head.empty()) {
      lineEnd = head.find("\r\n");
      std::string_view line = head.substr(0, lineEnd);
      head.remove_prefix(lineEnd + 2);
      std::size_t colon = line.find(':');
      check(colon != std::string_view::npos && colon > 0, "header line without a name");
      for (char c : line.substr(0, colon)) check(isTokenChar(c), "bad byte in a header name");
      for (char c : line.substr(colon + 1)) {
        // Bytes from 0x80 up (obs-text) may stand in a value, as in a Location.
        const auto byte = static_cast<unsigned char>(c);
        check(byte == '\t' || (byte >= 0x20 && byte != 0x7f), "control byte in a header value");
      }
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      if (startsWithIgnoreCase(line, "Content-Length:")) {
        check(!haveLength, "two Content-Length headers");
        check(parseDecimal(value, length), "bad Content-Length");
        haveLength = true;
      } else if (startsWithIgnoreCase(line, "Transfer-Encoding:")) {
        check(value == "chunked", "transfer coding other than chunked");
        chunked = true;
      }
    }
    check(!(haveLength && chunked), "both Content-Length and chunked");
    if (code[0] == '1') {
      check(!haveLength && !chunked, "interim response with a body");
      continue;
    }
    if (chunked) {
      check(skipChunked(rest, truncated), "malformed chunked response body");
    } else if (haveLength) {
      if (rest.empty() || rest.starts_with("HTTP/1.1 ")) continue;  // answer to HEAD
      check(truncated || rest.size() >= length, "body shorter than its Content-Length");
      rest.remove_prefix(std::min<std::uint64_t>(length, rest.size()));
    } else {
      return;  // the body runs to the end of the stream
    }
  }
}

}  // namespace fuzzcheck
