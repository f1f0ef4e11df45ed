// SPDX-License-Identifier: Apache-2.0
#pragma once
// The quoting of a refused text in an error message: in double quotes, with
// backslash escapes for what is not printable.

#include <string>
#include <string_view>

namespace http {

// Appends `text` in double quotes to `out`, with backslash escapes for the quote, the
// backslash and every byte or character that is not printable: \a \b \f \n
// \r \t \v, \xHH for other control bytes and for bytes that begin no valid
// UTF-8 sequence, \uHHHH for characters that are not printable. Made for the
// short texts of a bad escape: only one- and two-byte UTF-8 sequences are
// read as characters, and longer ones are written byte by byte.
void appendQuoted(std::string& out, std::string_view text);

}  // namespace http
