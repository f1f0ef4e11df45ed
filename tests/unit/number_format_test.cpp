// SPDX-License-Identifier: Apache-2.0
// Doubles written with six decimals, against the C library's "%.6f".
#include "calc/number.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace calc {
namespace {

// The exact value of the double nearest to 1e308.
const char* const k1e308 =
    "100000000000000001097906362944045541740492309677311846336810682903157585404911491537163328"
    "978494688899061249669721172515611590283743140088328307009198146046031271664502933027185697"
    "489699588559043338384466165001178426897626212945177628091195786707458122783970171784415105"
    "291802893207873272974885715430223118336.000000";

struct Formatted {
  double value;
  std::string text;
};

TEST(NumberFormatTest, WritesSixDecimalsOfTheExactValue) {
  const double negativeNan = -std::numeric_limits<double>::quiet_NaN();
  const std::vector<Formatted> cases = {
      {0.0, "0.000000"},
      {3.0, "3.000000"},
      {-1.0, "-1.000000"},
      {0.5, "0.500000"},
      {12.3456789, "12.345679"},
      {0.1 + 0.2, "0.300000"},
      {0.0078125, "0.007812"},  // exact half, to the even digit
      {0.0234375, "0.023438"},
      {-0.0078125, "-0.007812"},
      {0.9999996, "1.000000"},                    // carry into the integer part
      {9.9999995, "9.999999"},                    // stored just below the half
      {0.9999995, "1.000000"},                    // stored just above it
      {8796093022207.5, "8796093022207.500000"},  // 2^43 - 1/2: the largest below 2^43
      {8796093022208.5, "8796093022208.500000"},  // just above it
      {0x1.fffffffffffffp-21, "0.000001"},        // just below a millionth
      {5e-7, "0.000000"},                         // stored below the half
      {1.5e-6, "0.000002"},                       // stored above it
      {9007199254740991.0,
       "9007199254740991.000000"},  // 2^53 - 1, the last whole number below 2^53
      {-9007199254740991.0, "-9007199254740991.000000"},
      {9007199254740992.0, "9007199254740992.000000"},
      {1e23, "99999999999999991611392.000000"},
      {1e308, k1e308},
      {-0.0, "-0.000000"},
      {-0.0000004, "-0.000000"},
      {1e-310, "0.000000"},
      {-5e-324, "-0.000000"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {negativeNan, "NaN"},
  };
  for (const Formatted& c : cases) {
    EXPECT_EQ(formatNumber(c.value), c.text) << std::hexfloat << c.value;
  }
  ASSERT_TRUE(std::signbit(negativeNan));
}

TEST(NumberFormatTest, LargestValuesHave309IntegerDigits) {
  const std::string largest = formatNumber(-DBL_MAX);
  EXPECT_EQ(largest.size(), 317u);
  EXPECT_EQ(largest.substr(0, 6), "-17976");
  EXPECT_EQ(largest.substr(largest.size() - 7), ".000000");
  EXPECT_EQ(formatNumber(1e308).find('.'), 309u);
}

TEST(NumberFormatTest, AppendsWithoutTouchingWhatIsThere) {
  std::string out = "<td>";
  appendNumber(out, 2.5);
  appendNumber(out, -std::numeric_limits<double>::infinity());
  EXPECT_EQ(out, "<td>2.500000-Inf");
}

TEST(NumberFormatTest, AgreesWithThePrintfFormatOnRandomBitPatterns) {
  std::mt19937_64 random(20240611);
  char expected[400];
  int mismatches = 0;
  int finite = 0;
  for (int i = 0; i < 200000; ++i) {
    // Raw bit patterns cover every exponent; binary fractions n / 2^k with
    // k up to 30 land on and near the exact halves of the sixth decimal.
    const std::uint64_t bits = random();
    const double value =
        i % 2 == 0 ? std::bit_cast<double>(bits)
                   : std::ldexp(static_cast<double>(bits >> 24), -static_cast<int>(bits % 31)) *
                         (bits & 0x800000 ? -1 : 1);
    if (!std::isfinite(value)) continue;
    ++finite;
    std::snprintf(expected, sizeof expected, "%.6f", value);
    const std::string actual = formatNumber(value);
    if (actual != expected && ++mismatches <= 10) {
      ADD_FAILURE() << std::hexfloat << value << ": " << actual << " vs " << expected;
    }
  }
  EXPECT_EQ(mismatches, 0);
  EXPECT_GT(finite, 190000);
}

// Short whole numbers and short fractions take their own paths: every digit
// count up to the library's, each side of each power of ten.
TEST(NumberFormatTest, AgreesWithThePrintfFormatOnShortNumbers) {
  std::vector<double> values;
  for (int i = -1000; i <= 1000; ++i) {
    values.push_back(i);
    values.push_back(i / 8.0);
    values.push_back(i / 1000.0);
  }
  for (double power = 1; power <= 1e16; power *= 10) {
    for (double near : {power - 1, power, power + 1, power - 0.5, power + 0.25}) {
      values.push_back(near);
      values.push_back(-near);
    }
  }
  char expected[400];
  for (double value : values) {
    std::snprintf(expected, sizeof expected, "%.6f", value);
    EXPECT_EQ(formatNumber(value), expected) << std::hexfloat << value;
  }
}

// The point stays "." whatever the process locale says.
TEST(NumberFormatTest, IgnoresALocaleWithACommaDecimalPoint) {
  const std::string saved = std::setlocale(LC_ALL, nullptr);
  const char* chosen = nullptr;
  for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "ru_RU.UTF-8", "ru_RU.utf8", "fr_FR.UTF-8",
                           "fr_FR.utf8", "de_DE", "ru_RU", "fr_FR"}) {
    if (std::setlocale(LC_ALL, name) && std::localeconv()->decimal_point[0] == ',') {
      chosen = name;
      break;
    }
  }
  if (chosen == nullptr) {
    std::setlocale(LC_ALL, saved.c_str());
    GTEST_SKIP() << "no locale with a comma decimal point is installed";
  }
  const std::string text = formatNumber(-1234.5);
  std::setlocale(LC_ALL, saved.c_str());
  EXPECT_EQ(text, "-1234.500000") << chosen;
}

}  // namespace
}  // namespace calc
