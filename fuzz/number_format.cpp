// SPDX-License-Identifier: Apache-2.0
// Writes the double made of the first eight input bytes and checks the text
// against the C library's "%.6f" for finite values.
#include "calc/number.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < sizeof(double)) return 0;
  double value;
  std::memcpy(&value, data, sizeof value);

  std::string out = "x";
  calc::appendNumber(out, value);
  const std::string text = out.substr(1);

  char expected[400];
  if (std::isnan(value)) {
    std::snprintf(expected, sizeof expected, "NaN");
  } else if (std::isinf(value)) {
    std::snprintf(expected, sizeof expected, "%s", value > 0 ? "+Inf" : "-Inf");
  } else {
    std::snprintf(expected, sizeof expected, "%.6f", value);
  }
  if (out[0] != 'x' || text != expected || text.size() > 317) std::abort();
  return 0;
}
