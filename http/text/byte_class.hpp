// SPDX-License-Identifier: Apache-2.0
#pragma once
// Byte classes shared by the parsers: one 256-entry table, one lookup a byte;
// the hexadecimal digits, by value and the value of each.

#include <array>
#include <cstddef>
#include <string_view>

namespace http {

// The hexadecimal digit of each value below 16, in each letter case. Encoders
// write from these, and the values decoders look up (hexDigitValue) are made
// from them.
inline constexpr std::string_view upperHexDigits = "0123456789ABCDEF";
inline constexpr std::string_view lowerHexDigits = "0123456789abcdef";

namespace byte_class_detail {

// The value of each hexadecimal digit byte, -1 for every other byte.
constexpr std::array<signed char, 256> makeHexValues() {
  std::array<signed char, 256> values{};
  values.fill(-1);
  for (std::size_t v = 0; v < upperHexDigits.size(); ++v) {
    values[static_cast<unsigned char>(upperHexDigits[v])] = static_cast<signed char>(v);
    values[static_cast<unsigned char>(lowerHexDigits[v])] = static_cast<signed char>(v);
  }
  return values;
}

inline constexpr std::array<signed char, 256> hexValues = makeHexValues();

// The bits of the table, one per byte class.
enum : unsigned char {
  tokenBit = 1,       // tchar
  mimeTokenBit = 2,   // a media type's token character
  hexBit = 4,         // a hexadecimal digit
  spaceBit = 8,       // SP or HTAB
  fieldTextBit = 16,  // HTAB, SP, VCHAR and obs-text
  hostBit = 32,       // unreserved, sub-delims and "%": a reg-name or IPv4 host
  schemeBit = 64,     // letters, digits, "+", "-", "."
  targetBit = 128,    // anything but a control byte or a space
};

constexpr bool among(int c, std::string_view set) {
  return c < 128 && set.find(static_cast<char>(c)) != std::string_view::npos;
}

constexpr std::array<unsigned char, 256> makeTable() {
  std::array<unsigned char, 256> table{};
  for (int c = 0; c < 256; ++c) {
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    unsigned char bits = 0;
    if (alpha || digit || among(c, "!#$%&'*+-.^_`|~")) bits |= tokenBit;
    // Visible ASCII but the separators of RFC 2045, which differ from tchar's.
    if (c >= 0x21 && c <= 0x7E && !among(c, "()<>@,;:\\\"/[]?=")) bits |= mimeTokenBit;
    if (hexValues[static_cast<std::size_t>(c)] >= 0) bits |= hexBit;
    if (c == ' ' || c == '\t') bits |= spaceBit;
    if ((c >= 0x20 && c != 0x7F) || c == '\t') bits |= fieldTextBit;
    if (alpha || digit || among(c, "-._~!$&'()*+,;=%")) bits |= hostBit;
    if (alpha || digit || among(c, "+-.")) bits |= schemeBit;
    if (c > 0x20 && c != 0x7F) bits |= targetBit;
    table[static_cast<std::size_t>(c)] = bits;
  }
  return table;
}

inline constexpr std::array<unsigned char, 256> table = makeTable();

constexpr bool has(char c, unsigned char bit) {
  return (table[static_cast<unsigned char>(c)] & bit) != 0;
}

// True when every byte of `s` has `bit`. The entries are ANDed four at a time
// with no early exit: a refused byte is rare, and the loop has one branch per
// four bytes instead of two per byte.
inline bool allHave(std::string_view s, unsigned char bit) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size();
  unsigned all = 0xFF;
  for (; n >= 4; p += 4, n -= 4) all &= table[p[0]] & table[p[1]] & table[p[2]] & table[p[3]];
  for (; n > 0; ++p, --n) all &= table[*p];
  return (all & bit) != 0;
}

}  // namespace byte_class_detail

// tchar: the characters of a method, a header name or a chunk extension name.
constexpr bool isTokenChar(char c) {
  return byte_class_detail::has(c, byte_class_detail::tokenBit);
}

// A token character of a media type: visible ASCII but ()<>@,;:\"/[]?=
constexpr bool isMimeTokenChar(char c) {
  return byte_class_detail::has(c, byte_class_detail::mimeTokenBit);
}

constexpr bool isHexDigit(char c) {
  return byte_class_detail::has(c, byte_class_detail::hexBit);
}

// The value of a hexadecimal digit, or -1 for any other byte: one lookup, as
// the escapes of a long form value are decoded one after another.
constexpr int hexDigitValue(char c) {
  return byte_class_detail::hexValues[static_cast<unsigned char>(c)];
}

static_assert(hexDigitValue('0') == 0 && hexDigitValue('9') == 9 && hexDigitValue('a') == 10 &&
              hexDigitValue('F') == 15 && hexDigitValue('g') < 0 && hexDigitValue('/') < 0);

// SP or HTAB: the white space of OWS and BWS.
constexpr bool isWhiteSpace(char c) {
  return byte_class_detail::has(c, byte_class_detail::spaceBit);
}

// A byte of a field value or of a quoted string's text: HTAB, SP, VCHAR, obs-text.
constexpr bool isFieldText(char c) {
  return byte_class_detail::has(c, byte_class_detail::fieldTextBit);
}

// A byte of a request target: anything but a control byte or a space.
constexpr bool isTargetChar(char c) {
  return byte_class_detail::has(c, byte_class_detail::targetBit);
}

// A byte of a Host value's reg-name or IPv4 address: unreserved, sub-delims, "%".
constexpr bool isHostChar(char c) {
  return byte_class_detail::has(c, byte_class_detail::hostBit);
}

// Whole strings of one class. A URI scheme: letters, digits, "+", "-", ".".
inline bool allTokenChars(std::string_view s) {
  return byte_class_detail::allHave(s, byte_class_detail::tokenBit);
}
inline bool allFieldText(std::string_view s) {
  return byte_class_detail::allHave(s, byte_class_detail::fieldTextBit);
}
inline bool allHostChars(std::string_view s) {
  return byte_class_detail::allHave(s, byte_class_detail::hostBit);
}
inline bool allSchemeChars(std::string_view s) {
  return byte_class_detail::allHave(s, byte_class_detail::schemeBit);
}

}  // namespace http
