// SPDX-License-Identifier: Apache-2.0
// Number reading (the decimal grammar, inf and nan, to the nearest double)
// and the fixed-point writing of a double with six decimals.
#include "calc/number.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <system_error>

namespace calc {
namespace {

// The exponent's digits stop counting once its magnitude reaches this.
constexpr std::int64_t kExponentCap = 10000;
// So the counted exponent's magnitude is at most this: 9999 times ten plus nine.
constexpr std::int64_t kLargestCountedExponent = (kExponentCap - 1) * 10 + 9;

// Decimal exponents of the leading digit beyond which the value surely
// overflows (above DBL_MAX, about 1.8e308) or surely rounds to zero (below
// half the smallest subnormal, about 2.5e-324).
constexpr std::int64_t kLargestLeadExponent = 308;
constexpr std::int64_t kSmallestLeadExponent = -324;

// Integer digits from the leading one on beyond which no exponent can bring
// the value back into range: whatever follows them, the text is refused, by
// its range or by its syntax.
constexpr std::int64_t kRefusedFromLeadDigits = kLargestLeadExponent + kLargestCountedExponent + 2;

// The longest fixed-point text without its sign: 309 integer digits, ".", six decimals.
constexpr std::size_t kLongestNumberText = maxNumberTextBytes - 1;

constexpr double kInfinity = std::numeric_limits<double>::infinity();

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Compares `text` with the lower-case `word`, folding only ASCII A to Z.
bool equalsFolded(std::string_view text, std::string_view word) {
  if (text.size() != word.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

NumberResult parseSpecial(std::string_view text) {
  bool negative = false;
  bool hasSign = false;
  std::string_view word = text;
  if (!word.empty() && (word[0] == '+' || word[0] == '-')) {
    negative = word[0] == '-';
    hasSign = true;
    word.remove_prefix(1);
  }
  if (equalsFolded(word, "inf") || equalsFolded(word, "infinity")) {
    return {negative ? -kInfinity : kInfinity, true};
  }
  if (!hasSign && equalsFolded(word, "nan")) {
    return {std::numeric_limits<double>::quiet_NaN(), true};
  }
  return {};
}

// Whole numbers of up to this many digits are below 2^53, so exact as doubles.
constexpr std::size_t kExactWholeDigits = 15;

// The value of a run of at most kExactWholeDigits ASCII digits.
std::uint64_t wholeValue(std::string_view digits) {
  std::uint64_t whole = 0;
  for (char c : digits) whole = whole * 10 + static_cast<std::uint64_t>(c - '0');
  return whole;
}

NumberResult signedZero(bool negative) {
  return {negative ? -0.0 : 0.0, true};
}

// A decimal number's mantissa as scanned: where its digits and point stand,
// how many digits it has, and `leadIndex`, the position among them of the
// first digit that is not zero (-1 when all are zero).
struct Mantissa {
  std::size_t start = 0;
  std::size_t end = 0;
  std::int64_t integerDigits = 0;
  std::int64_t digits = 0;
  std::int64_t leadIndex = -1;
  bool point = false;
};

// Scans digits with at most one point from `i` on; false when the text is
// refused for them: no digit at all, or so many integer digits that no
// exponent can bring the value back into range.
bool scanMantissa(std::string_view text, std::size_t& i, Mantissa& m) {
  m.start = i;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (isDigit(c)) {
      if (c != '0' && m.leadIndex < 0) m.leadIndex = m.digits;
      ++m.digits;
      if (!m.point && ++m.integerDigits - m.leadIndex >= kRefusedFromLeadDigits &&
          m.leadIndex >= 0) {
        return false;
      }
    } else if (c == '.' && !m.point) {
      m.point = true;
    } else {
      break;
    }
  }
  m.end = i;
  return m.digits != 0;
}

// A decimal number's exponent as counted: its magnitude takes digits only
// while below the cap, and `capped` says that some were passed over.
struct Exponent {
  std::int64_t value = 0;
  bool present = false;
  bool capped = false;
};

// Scans an exponent at `i`, if the text has one there; false when its letter
// has no digit after it.
bool scanExponent(std::string_view text, std::size_t& i, Exponent& e) {
  const std::size_t n = text.size();
  e.present = i < n && (text[i] == 'e' || text[i] == 'E');
  if (!e.present) return true;
  ++i;
  bool negative = false;
  if (i < n && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  const std::size_t start = i;
  for (; i < n && isDigit(text[i]); ++i) {
    if (e.value < kExponentCap) {
      e.value = e.value * 10 + (text[i] - '0');
    } else {
      e.capped = true;
    }
  }
  if (negative) e.value = -e.value;
  return i != start;
}

// The double nearest to a text now known to be well formed and near the
// double range, whose leading digit has the decimal exponent `leadExponent`.
// The library rounds it; it sees no sign, and the exponent as counted.
NumberResult roundToNearest(std::string_view text, const Mantissa& m, const Exponent& e,
                            bool negative, std::int64_t leadExponent) {
  std::string_view digitsText = text.substr(m.start);
  std::string rewritten;
  if (e.capped) {
    rewritten.reserve(m.end - m.start + 8);
    rewritten.append(text.substr(m.start, m.end - m.start));
    rewritten += 'e';
    rewritten += std::to_string(e.value);
    digitsText = rewritten;
  }
  double magnitude = 0;
  const char* const last = digitsText.data() + digitsText.size();
  const auto [end, error] = std::from_chars(digitsText.data(), last, magnitude);
  if (error == std::errc::result_out_of_range) {
    if (leadExponent > 0) return {};
    return signedZero(negative);
  }
  if (error != std::errc{} || end != last) return {};
  return {negative ? -magnitude : magnitude, true};
}

// Reads the decimal form of `text`, whose sign, if any, has been read and
// is `negative`, and whose mantissa starts at `i`. Kept out of parseNumber,
// so that the usual operand is read without setting up for it.
[[gnu::noinline]] NumberResult parseDecimal(std::string_view text, std::size_t i, bool negative) {
  Mantissa mantissa;
  if (!scanMantissa(text, i, mantissa)) return {};
  Exponent exponent;
  if (!scanExponent(text, i, exponent) || i != text.size()) return {};

  if (mantissa.leadIndex < 0) return signedZero(negative);
  const std::int64_t leadExponent =
      mantissa.integerDigits - 1 - mantissa.leadIndex + exponent.value;
  if (leadExponent > kLargestLeadExponent) return {};
  if (leadExponent < kSmallestLeadExponent) return signedZero(negative);

  if (!mantissa.point && !exponent.present &&
      static_cast<std::size_t>(mantissa.digits) <= kExactWholeDigits) {
    const auto magnitude =
        static_cast<double>(wholeValue(text.substr(mantissa.start, mantissa.end - mantissa.start)));
    return {negative ? -magnitude : magnitude, true};
  }
  return roundToNearest(text, mantissa, exponent, negative, leadExponent);
}

}  // namespace

NumberResult parseNumber(std::string_view text) {
  const std::size_t n = text.size();
  // The usual operand, up to 15 digits and nothing else, needs none of the
  // checks below.
  if (n >= 1 && n <= kExactWholeDigits && std::all_of(text.begin(), text.end(), isDigit)) {
    return {static_cast<double>(wholeValue(text)), true};
  }
  std::size_t i = 0;
  bool negative = false;
  if (i < n && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  if (i < n && !isDigit(text[i]) && text[i] != '.') return parseSpecial(text);
  return parseDecimal(text, i, negative);
}

namespace {

// "00" to "99": two decimal digits per lookup.
constexpr std::array<char, 200> kDigitPairs = [] {
  std::array<char, 200> pairs{};
  for (int i = 0; i < 100; ++i) {
    pairs[static_cast<std::size_t>(2 * i)] = static_cast<char>('0' + i / 10);
    pairs[static_cast<std::size_t>(2 * i + 1)] = static_cast<char>('0' + i % 10);
  }
  return pairs;
}();

char* writeDigitPair(char* out, std::uint64_t pair) {
  std::memcpy(out, kDigitPairs.data() + 2 * pair, 2);
  return out + 2;
}

inline char* writeDigits(char* out, std::uint64_t value) {
  // Operands and results are mostly short: one or two digits need no call.
  if (value < 10) {
    *out = static_cast<char>('0' + value);
    return out + 1;
  }
  if (value < 100) return writeDigitPair(out, value);
  return std::to_chars(out, out + 20, value).ptr;
}

// Non-whole values below this magnitude are rounded here: their value times
// 10^6 is an exact integer product of 73 bits at most, and the result fits in
// 63 bits.
constexpr double kExactFractionLimit = 0x1p43;

__extension__ typedef unsigned __int128 Wide;

// The value's magnitude times 10^6, rounded to the nearest integer with ties
// to even, for a finite value that is not whole and below kExactFractionLimit.
std::uint64_t scaledMillionths(double value) {
  const auto bits = std::bit_cast<std::uint64_t>(value);
  const auto biased = static_cast<int>((bits >> 52) & 0x7ff);
  std::uint64_t mantissa = bits & ((std::uint64_t{1} << 52) - 1);
  int shift = 1074;  // the value is mantissa / 2^shift
  if (biased != 0) {
    mantissa |= std::uint64_t{1} << 52;
    shift = 1075 - biased;
  }
  // Not whole, so shift > 0. Beyond 74 the product is below half a unit.
  if (shift > 74) return 0;
  const Wide product = static_cast<Wide>(mantissa) * 1000000u;
  auto scaled = static_cast<std::uint64_t>(product >> shift);
  const Wide rest = product & ((Wide{1} << shift) - 1);
  const Wide half = Wide{1} << (shift - 1);
  if (rest > half || (rest == half && (scaled & 1) != 0)) ++scaled;
  return scaled;
}

}  // namespace

char* writeNumber(char* out, double value) {
  if (std::isnan(value)) return std::copy_n("NaN", 3, out);
  if (std::isinf(value)) return std::copy_n(value > 0 ? "+Inf" : "-Inf", 4, out);
  if (std::signbit(value)) *out++ = '-';
  const double magnitude = std::fabs(value);
  // Whole numbers below 2^53 are exact as integers: their digits and six zeros.
  // A round trip through a signed integer tells them apart; it is a single
  // instruction each way, where std::trunc is a library call on baseline x86-64.
  if (magnitude < 0x1p53) {
    const auto whole = static_cast<std::int64_t>(magnitude);
    if (static_cast<double>(whole) == magnitude) {
      out = writeDigits(out, static_cast<std::uint64_t>(whole));
      return std::copy_n(".000000", 7, out);
    }
  }
  if (magnitude < kExactFractionLimit) {
    const std::uint64_t scaled = scaledMillionths(magnitude);
    out = writeDigits(out, scaled / 1000000);
    *out++ = '.';
    const std::uint64_t fraction = scaled % 1000000;
    out = writeDigitPair(out, fraction / 10000);
    out = writeDigitPair(out, fraction / 100 % 100);
    return writeDigitPair(out, fraction % 100);
  }
  // The library writes the exact value rounded once, ties to even, and no locale.
  return std::to_chars(out, out + kLongestNumberText, magnitude, std::chars_format::fixed, 6).ptr;
}

void appendNumber(std::string& out, double value) {
  char buffer[maxNumberTextBytes];
  out.append(buffer, writeNumber(buffer, value));
}

std::string formatNumber(double value) {
  std::string text;
  appendNumber(text, value);
  return text;
}

}  // namespace calc
