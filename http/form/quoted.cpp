// SPDX-License-Identifier: Apache-2.0
// The quoting of a refused text: Unicode's printable characters up to
// U+07FF as they are, everything else as a backslash escape.
#include "http/form/quoted.hpp"

#include <cstddef>

#include "http/text/byte_class.hpp"

namespace http {

namespace {

// Code points from U+0080 to U+07FF that are not printable (controls, format
// characters, non-space separators, unassigned). A bad escape's text is at
// most three bytes starting with "%", so no longer UTF-8 sequence can reach
// the quoting; the list is complete for this range.
struct CodeRange {
  char32_t first;
  char32_t last;
};
constexpr CodeRange nonPrintable[] = {
    {0x0080, 0x00a0}, {0x00ad, 0x00ad}, {0x0378, 0x0379}, {0x0380, 0x0383}, {0x038b, 0x038b},
    {0x038d, 0x038d}, {0x03a2, 0x03a2}, {0x0530, 0x0530}, {0x0557, 0x0558}, {0x058b, 0x058c},
    {0x0590, 0x0590}, {0x05c8, 0x05cf}, {0x05eb, 0x05ee}, {0x05f5, 0x0605}, {0x061c, 0x061c},
    {0x06dd, 0x06dd}, {0x070e, 0x070f}, {0x074b, 0x074c}, {0x07b2, 0x07bf}, {0x07fb, 0x07fc},
};

bool isPrintable(char32_t c) {
  if (c < 0x80) return c >= 0x20 && c != 0x7f;
  for (const CodeRange& range : nonPrintable) {
    if (c < range.first) return true;
    if (c <= range.last) return false;
  }
  return true;
}

// Length of the valid UTF-8 sequence at the front of `s` and its code point,
// or 0 when `s` does not begin with one. Only one- and two-byte sequences
// are recognised; longer ones never fit in a bad escape's text.
std::size_t decodeUtf8(std::string_view s, char32_t& c) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (byte(0) < 0x80) {
    c = byte(0);
    return 1;
  }
  if (byte(0) >= 0xc2 && byte(0) <= 0xdf && s.size() >= 2 && (byte(1) & 0xc0) == 0x80) {
    c = static_cast<char32_t>(((byte(0) & 0x1f) << 6) | (byte(1) & 0x3f));
    return 2;
  }
  return 0;
}

void appendHexByte(std::string& out, const char* prefix, unsigned char b) {
  out += prefix;
  out += lowerHexDigits[b >> 4];
  out += lowerHexDigits[b & 0xf];
}

}  // namespace

void appendQuoted(std::string& out, std::string_view text) {
  out += '"';
  while (!text.empty()) {
    char32_t c = 0;
    std::size_t n = decodeUtf8(text, c);
    if (n == 0) {
      appendHexByte(out, "\\x", static_cast<unsigned char>(text.front()));
      text.remove_prefix(1);
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (c < 0x20) {
          appendHexByte(out, "\\x", static_cast<unsigned char>(c));
        } else if (isPrintable(c)) {
          out.append(text.substr(0, n));
        } else {
          appendHexByte(out, "\\u", static_cast<unsigned char>(c >> 8));
          out += lowerHexDigits[(c >> 4) & 0xf];
          out += lowerHexDigits[c & 0xf];
        }
    }
    text.remove_prefix(n);
  }
  out += '"';
}

}  // namespace http
