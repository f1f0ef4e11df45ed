// SPDX-License-Identifier: Apache-2.0
// Parses arbitrary bytes as a Content-Type value and checks the shape of
// every accepted result.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "http/head/media_type.hpp"

namespace {

bool isTokenChar(char c) {
  constexpr std::string_view separators = "()<>@,;:\\\"/[]?=";
  // The range leaves out space, control bytes and DEL, and bytes from 0x80 up fail it whether char
  // is signed or not.
  return c >= 0x21 && c <= 0x7e && separators.find(c) == std::string_view::npos;
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    // Capitals abort the run too, so the parser must hand back types and parameter names already
    // lowercased.
    if (!isTokenChar(c) || (c >= 'A' && c <= 'Z')) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view contentType(reinterpret_cast<const char*>(data), size);
  http::MediaType m = http::parseMediaType(contentType);
  if (!m.error.empty()) {
    if (m.error.substr(0, 6) != "mime: ") std::abort();
    return 0;
  }

  // A type with no slash may be a lone token. Only the first slash splits, so "a/b/c" leaves
  // "b/c", which fails as a token.
  std::size_t slash = m.type.find('/');
  if (slash == std::string_view::npos) {
    if (!isToken(m.type)) std::abort();
  } else if (!isToken(std::string_view(m.type).substr(0, slash)) ||
             !isToken(std::string_view(m.type).substr(slash + 1))) {
    std::abort();
  }
  for (std::size_t i = 0; i < m.params.size(); ++i) {
    if (!isToken(m.params[i].first)) std::abort();
    // Names are compared exactly, which suffices because capitals were refused above. Parameter
    // values go unchecked.
    for (std::size_t j = 0; j < i; ++j) {
      if (m.params[j].first == m.params[i].first) std::abort();
    }
  }
  return 0;
}
