// SPDX-License-Identifier: Apache-2.0
#pragma once
// Escaping text for HTML.

#include <cstddef>
#include <string>
#include <string_view>

#include "http/text/vector_width.hpp"

namespace http {

// Appends `text` with & < > " and ' replaced by their HTML character references;
// every other byte is copied as it is.
void appendEscapedHtml(std::string& out, std::string_view text);

// The length of `text` once escaped by appendEscapedHtml.
std::size_t escapedHtmlSize(std::string_view text);

// Writes `text` escaped at `out`, which has escapedHtmlSize(text) bytes of
// room, and returns the end.
char* copyEscapedHtml(char* out, std::string_view text);

// The same with the blocks of `width` (vector_width.hpp): 32 bytes at a time
// with AVX2, else 16 with SSE2 or one. Tests ask for each.
std::size_t escapedHtmlSize(std::string_view text, VectorWidth width);
char* copyEscapedHtml(char* out, std::string_view text, VectorWidth width);

}  // namespace http
