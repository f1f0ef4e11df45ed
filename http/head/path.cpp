// SPDX-License-Identifier: Apache-2.0
// Path cleaning ("//", "." and ".."), the quick check that a path is clean,
// and the escaping of a cleaned path for Location.
#include "http/head/path.hpp"

#include "http/text/byte_class.hpp"

namespace http {

std::string cleanPath(std::string_view path) {
  if (path.empty()) return "/";
  const bool trailingSlash = path.back() == '/';

  // The result is built as a stack of segments behind a leading "/"; a ".."
  // pops the last one, so every byte is pushed and popped at most once.
  std::string out;
  out.reserve(path.size() + 2);
  out.push_back('/');
  std::size_t pos = 0;
  while (pos < path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view segment = path.substr(pos, slash - pos);
    pos = slash + 1;
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      // Behind the root a ".." is dropped; otherwise it takes the last segment.
      if (out.size() > 1) {
        out.resize(out.rfind('/', out.size() - 2) + 1);
      }
      continue;
    }
    out.append(segment);
    out.push_back('/');
  }
  if (out.size() > 1 && !trailingSlash) out.pop_back();
  return out;
}

bool isCleanPath(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  std::size_t pos = 1;
  while (pos < path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view segment = path.substr(pos, slash - pos);
    // An empty segment is "//"; the one after a trailing "/" ends the loop.
    if (segment.empty() || segment == "." || segment == "..") return false;
    pos = slash + 1;
  }
  return true;
}

std::string escapePath(std::string_view path) {
  auto keep = [](unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
      case '-':
      case '_':
      case '.':
      case '~':
      case '$':
      case '&':
      case '+':
      case ',':
      case '/':
      case ':':
      case ';':
      case '=':
      case '@':
        return true;
      default:
        return false;
    }
  };
  std::string out;
  out.reserve(path.size());
  for (char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    if (keep(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(upperHexDigits[c >> 4]);
      out.push_back(upperHexDigits[c & 15]);
    }
  }
  return out;
}

}  // namespace http
