// SPDX-License-Identifier: Apache-2.0
#pragma once
// Percent-decoding of URL-encoded text: one byte at a time for every decoder
// of such text, and a whole name or value.

#include <string>
#include <string_view>

#include "http/text/byte_class.hpp"

namespace http {

// What a "+" stands for: a space in a form's names and values, itself in a
// request's path.
enum class Plus { space, itself };

// Decodes the byte of percent-encoded text at `p`, before `end`, and moves
// `p` past what it took: "%XX" is the byte of its two hexadecimal digits, "+"
// a space when `plus` says so, any other byte itself. At a "%" without two
// hexadecimal digits it returns -1 and leaves `p` where it is. Every decoder
// of such text decodes through this.
template <Plus plus>
[[gnu::always_inline]] inline int decodeByte(const char*& p, const char* end) {
  const char c = *p;
  if (c == '%') {
    const int high = end - p > 2 ? hexDigitValue(p[1]) : -1;
    const int low = end - p > 2 ? hexDigitValue(p[2]) : -1;
    if ((high | low) < 0) return -1;
    p += 3;
    return (high << 4) | low;
  }
  ++p;
  return plus == Plus::space && c == '+' ? ' ' : static_cast<unsigned char>(c);
}

// Decodes `raw` into `out` with decodeByte. At a "%" without two hexadecimal
// digits it stops, sets `bad` to the "%" and at most two bytes after it, and
// returns false.
bool percentDecode(std::string_view raw, std::string& out, std::string_view& bad,
                   Plus plus = Plus::space);

}  // namespace http
