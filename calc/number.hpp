// SPDX-License-Identifier: Apache-2.0
#pragma once
// Reading decimal texts as doubles and writing doubles with six decimals.

#include <cstddef>
#include <string>
#include <string_view>

namespace calc {

// A number read from a text: its value, or that it was refused.
struct NumberResult {
  double value = 0;
  bool ok = false;  // false: refused by syntax or by range
};

// Reads the whole of `text` as a decimal number or one of the special texts
// (inf, infinity, nan, any ASCII case).
NumberResult parseNumber(std::string_view text);

// The longest text writeNumber writes: "-", 309 integer digits, ".", six decimals.
inline constexpr std::size_t maxNumberTextBytes = 317;

// Writes `value` in the six-decimal number format at `out`, which has room for
// maxNumberTextBytes, and returns the end of the text.
char* writeNumber(char* out, double value);

// Appends `value` in the six-decimal number format ("3.000000", "-0.000000",
// "+Inf", "-Inf", "NaN").
void appendNumber(std::string& out, double value);
std::string formatNumber(double value);

}  // namespace calc
