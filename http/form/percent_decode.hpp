#pragma once
// Percent-decoding of URL-encoded text: the decoder of one name or value,
// and the scan for the first escape that does not decode.

#include <cstddef>
#include <string>
#include <string_view>

namespace http {

// Decodes `raw` into `out`: "+" is a space and "%XX" the byte of its two
// hexadecimal digits. At a "%" without two hexadecimal digits it stops, sets
// `bad` to the "%" and at most two bytes after it, and returns false.
bool percentDecode(std::string_view raw, std::string& out, std::string_view& bad);

// The offset of the first "%" in `raw` that is not followed by two
// hexadecimal digits, or npos.
std::size_t findBadEscape(std::string_view raw);

}  // namespace http
