// SPDX-License-Identifier: Apache-2.0
#pragma once
// Percent-decoding of URL-encoded text: the decoder of one name or value,
// and the scan for the first escape that does not decode.

#include <cstddef>
#include <string>
#include <string_view>

#include "http/text/byte_class.hpp"
#include "http/text/vector_width.hpp"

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

// The offset of the first "%" in `raw`, at or after `from`, that is not
// followed by two hexadecimal digits, or npos.
std::size_t findBadEscape(std::string_view raw, std::size_t from = 0);

// findBadEscape with the blocks of `width` (vector_width.hpp): 64 bytes at a
// time with AVX-512 or AVX2, else 16 with SSE2 or one. Tests ask for each.
std::size_t findBadEscape(std::string_view raw, std::size_t from, VectorWidth width);

// What is known of the escapes of a text that grows at its end, looked at as
// its bytes arrive, while they are still in the processor's caches: no "%"
// before `checked` is bad but the one at `firstBad`, when that is set.
struct EscapeScan {
  std::size_t checked = 0;
  std::size_t firstBad = std::string_view::npos;

  // Looks at the escapes of `text`, the text so far, up to the first whose
  // digits are still to come.
  void extend(std::string_view text);
  // The first bad escape of `text`, the whole text: findBadEscape(text).
  std::size_t finish(std::string_view text) const;
};

}  // namespace http
