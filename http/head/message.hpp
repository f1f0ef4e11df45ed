// SPDX-License-Identifier: Apache-2.0
#pragma once
// What the head parser and the request share: a header field as sent, the
// comparison of names without regard to case, and the version test.

#include <string_view>

namespace http {

// One header field as it stood in the request: name as sent, value without the
// white space around it. Both view the connection's buffer.
struct Header {
  std::string_view name;
  std::string_view value;
};

// ASCII letters A to Z as a to z; every other byte as it is.
constexpr char asciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

// Compares two header names without regard to ASCII case.
bool equalsIgnoreCase(std::string_view a, std::string_view b);

// Whether a request of this version speaks HTTP/1.1 or later.
constexpr bool atLeast11(int major, int minor) {
  return major > 1 || (major == 1 && minor >= 1);
}

}  // namespace http
