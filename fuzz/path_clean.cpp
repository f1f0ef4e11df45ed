// SPDX-License-Identifier: Apache-2.0
// The cleaned path is rooted, holds no empty, "." or ".." segment, and is a
// fixed point of cleaning; the quick check agrees with cleaning; escaping
// leaves only the kept characters and %XX.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/head/path.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view path(reinterpret_cast<const char*>(data), size);
  const std::string clean = http::cleanPath(path);

  check(!clean.empty() && clean.front() == '/');
  check(clean.find("//") == std::string::npos);
  const std::string wrapped = clean + "/";
  check(wrapped.find("/./") == std::string::npos);
  check(wrapped.find("/../") == std::string::npos);
  check(http::cleanPath(clean) == clean);
  check(http::isCleanPath(path) == (clean == path));
  check(http::isCleanPath(clean));
  check(clean.size() <= path.size() + 1 || clean == "/");

  const std::string escaped = http::escapePath(clean);
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(escaped[i]);
    check(c > 0x20 && c < 0x7F && c != '?' && c != '#');
    if (c == '%') {
      check(i + 2 < escaped.size());
      i += 2;
    }
  }
  return 0;
}
