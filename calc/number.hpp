#pragma once
// Reading decimal texts as doubles and writing doubles with six decimals.

#include <string>
#include <string_view>

namespace calc {

struct NumberResult {
  double value = 0;
  bool ok = false;  // false: refused by syntax or by range
};

// Reads the whole of `text` as a decimal number or one of the special texts
// (inf, infinity, nan, any ASCII case).
NumberResult parseNumber(std::string_view text);

// Appends `value` in the six-decimal number format ("3.000000", "-0.000000",
// "+Inf", "-Inf", "NaN").
void appendNumber(std::string& out, double value);
std::string formatNumber(double value);

}  // namespace calc
