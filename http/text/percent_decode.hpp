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

// Decodes the byte of percent-encoded text at `p`, before `end`, into `out`
// and moves `p` past what it took: "%XX" is the byte of its two hexadecimal
// digits, "+" a space when `plus` says so, any other byte itself. At a "%"
// without two hexadecimal digits it returns false and leaves `p` where it
// is. Every decoder of such text decodes through this.
template <Plus plus>
[[gnu::always_inline]] inline bool decodeByte(const char*& p, const char* end, char& out) {
  const char c = *p;
  if (c != '%') {
    out = plus == Plus::space && c == '+' ? ' ' : c;
    ++p;
    return true;
  }
  const int high = end - p > 2 ? hexDigitValue(p[1]) : -1;
  const int low = end - p > 2 ? hexDigitValue(p[2]) : -1;
  if ((high | low) < 0) return false;
  out = static_cast<char>((high << 4) | low);
  p += 3;
  return true;
}

// Decodes `raw` into `out` with decodeByte. At a "%" without two hexadecimal
// digits it stops, sets `bad` to the "%" and at most two bytes after it, and
// returns false.
bool percentDecode(std::string_view raw, std::string& out, std::string_view& bad,
                   Plus plus = Plus::space);

}  // namespace http
