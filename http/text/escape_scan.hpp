// SPDX-License-Identifier: Apache-2.0
#pragma once
// The scan of URL-encoded text for the first escape that does not decode,
// over a whole text or as the text arrives.

#include <cstddef>
#include <string_view>

#include "http/text/vector_width.hpp"

namespace http {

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
