// SPDX-License-Identifier: Apache-2.0
// The comparison of header names without regard to ASCII case.
#include "http/head/message.hpp"

#include <cstddef>

namespace http {

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

}  // namespace http
