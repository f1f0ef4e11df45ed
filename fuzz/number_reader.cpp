// SPDX-License-Identifier: Apache-2.0
// Feeds arbitrary bytes to the number reader. Texts of the decimal grammar
// are checked against the C library's strtod (given the exponent as the
// reader counts it); everything else must be refused unless it is one of the
// special texts.
#include "calc/number.hpp"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return out;
}

// Returns the text with its exponent replaced by the counted one, or an
// empty string when `text` is not a decimal number.
std::string decimalWithCountedExponent(std::string_view text) {
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  int digits = 0;
  int points = 0;
  while (i < text.size() && (isDigit(text[i]) || text[i] == '.')) {
    if (text[i] == '.') {
      ++points;
    } else {
      ++digits;
    }
    ++i;
  }
  if (digits == 0 || points > 1) return {};
  std::string out(text.substr(0, i));
  if (i == text.size()) return out;
  if (text[i] != 'e' && text[i] != 'E') return {};
  ++i;
  std::string sign;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) sign = text[i++];
  if (i == text.size()) return {};
  long magnitude = 0;
  for (; i < text.size(); ++i) {
    if (!isDigit(text[i])) return {};
    if (magnitude < 10000) magnitude = magnitude * 10 + (text[i] - '0');
  }
  return out + "e" + sign + std::to_string(magnitude);
}

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const calc::NumberResult result = calc::parseNumber(text);

  const std::string word = lowered(text);
  if (word == "inf" || word == "infinity" || word == "+inf" || word == "+infinity") {
    check(result.ok && result.value == INFINITY);
    return 0;
  }
  if (word == "-inf" || word == "-infinity") {
    check(result.ok && result.value == -INFINITY);
    return 0;
  }
  if (word == "nan") {
    check(result.ok && std::isnan(result.value));
    return 0;
  }

  const std::string decimal = decimalWithCountedExponent(text);
  if (decimal.empty()) {
    check(!result.ok);
    return 0;
  }
  errno = 0;
  const double expected = std::strtod(decimal.c_str(), nullptr);
  if (std::isinf(expected)) {
    check(!result.ok);
  } else {
    check(result.ok);
    check(std::memcmp(&expected, &result.value, sizeof expected) == 0);
  }
  return 0;
}
