// SPDX-License-Identifier: Apache-2.0
// The Content-Type parser: the media type and its parameters, with the
// errors of a malformed value.
#include "http/head/media_type.hpp"

#include <algorithm>

#include "http/head/message.hpp"
#include "http/text/byte_class.hpp"

namespace http {

namespace {

constexpr std::string_view noMediaType = "mime: no media type";
constexpr std::string_view expectedSlash = "mime: expected slash after first token";
constexpr std::string_view expectedSubtype = "mime: expected token after slash";
constexpr std::string_view contentAfterSubtype = "mime: unexpected content after media subtype";
constexpr std::string_view invalidParameter = "mime: invalid media parameter";
constexpr std::string_view duplicateParameter = "mime: duplicate parameter name";

constexpr bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trimLeft(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view trim(std::string_view s) {
  s = trimLeft(s);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Takes the leading token off `s` and returns it (empty when `s` does not
// begin with a token byte).
std::string_view takeToken(std::string_view& s) {
  std::size_t n = 0;
  while (n < s.size() && isMimeTokenChar(s[n])) ++n;
  std::string_view token = s.substr(0, n);
  s.remove_prefix(n);
  return token;
}

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = asciiLower(c);
  return out;
}

// Takes a double-quoted string off the front of `s` (which begins with '"')
// into `value`. A backslash makes the next byte literal; CR and LF are not
// allowed. False when the string is malformed or unterminated.
bool takeQuoted(std::string_view& s, std::string& value) {
  for (std::size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return true;
    }
    if (c == '\\' && i + 1 < s.size()) c = s[++i];
    if (c == '\r' || c == '\n') return false;
    value.push_back(c);
  }
  return false;
}

// Takes one `; name = value` parameter off the front of `s`. False when it is
// malformed.
bool takeParameter(std::string_view& s, std::string& name, std::string& value) {
  std::string_view rest = trimLeft(s);
  if (rest.empty() || rest.front() != ';') return false;
  rest = trimLeft(rest.substr(1));
  std::string_view rawName = takeToken(rest);
  if (rawName.empty()) return false;
  rest = trimLeft(rest);
  if (rest.empty() || rest.front() != '=') return false;
  rest = trimLeft(rest.substr(1));
  if (!rest.empty() && rest.front() == '"') {
    if (!takeQuoted(rest, value)) return false;
  } else {
    std::string_view token = takeToken(rest);
    if (token.empty()) return false;
    value.assign(token);
  }
  name = lowered(rawName);
  s = rest;
  return true;
}

// Checks that `type` is a token or token/token.
std::string_view checkType(std::string_view type) {
  std::string_view rest = type;
  if (takeToken(rest).empty()) return noMediaType;
  if (rest.empty()) return {};
  if (rest.front() != '/') return expectedSlash;
  rest.remove_prefix(1);
  if (takeToken(rest).empty()) return expectedSubtype;
  if (!rest.empty()) return contentAfterSubtype;
  return {};
}

}  // namespace

MediaType parseMediaType(std::string_view contentType) {
  MediaType result;
  std::size_t semicolon = contentType.find(';');
  std::string_view type = trim(contentType.substr(0, semicolon));
  result.type = lowered(type);
  result.error = checkType(result.type);
  if (!result.error.empty()) return result;
  if (semicolon == std::string_view::npos) return result;

  std::string_view rest = contentType.substr(semicolon);
  for (;;) {
    rest = trimLeft(rest);
    if (rest.empty()) break;
    std::string name;
    std::string value;
    if (!takeParameter(rest, name, value)) {
      // A last ";" with nothing after it is allowed.
      if (trim(rest) == ";") break;
      result.error = invalidParameter;
      return result;
    }
    bool duplicate = std::any_of(result.params.begin(), result.params.end(),
                                 [&](const auto& param) { return param.first == name; });
    if (duplicate) {
      result.error = duplicateParameter;
      return result;
    }
    result.params.emplace_back(std::move(name), std::move(value));
  }
  return result;
}

}  // namespace http
