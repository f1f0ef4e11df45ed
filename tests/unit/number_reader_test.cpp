// SPDX-License-Identifier: Apache-2.0
// Decimal and special texts read as doubles with exact bits, the texts
// refused, and a corpus of decimal-to-double conversions.
#include "calc/number.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace calc {
namespace {

std::uint64_t bitsOf(double value) {
  return std::bit_cast<std::uint64_t>(value);
}

std::string hexBits(std::uint64_t bits) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llX", static_cast<unsigned long long>(bits));
  return text;
}

struct Accepted {
  std::string text;
  std::uint64_t bits;
};

TEST(NumberReaderTest, AcceptsDecimalAndSpecialTextsWithExactBits) {
  const std::string nines(20, '9');
  const std::vector<Accepted> cases = {
      {"12", bitsOf(12.0)},
      {"-3.5", bitsOf(-3.5)},
      {"+7", bitsOf(7.0)},
      {"007", bitsOf(7.0)},
      {"999999999999999", bitsOf(999999999999999.0)},    // 15 digits, read as a whole number
      {"-0000000000000000123", bitsOf(-123.0)},          // more digits, most of them zeros
      {"9007199254740993", bitsOf(9007199254740992.0)},  // 2^53 + 1 rounds to even
      {".5", bitsOf(0.5)},
      {"5.", bitsOf(5.0)},
      {"1.000", bitsOf(1.0)},
      {"1e3", bitsOf(1000.0)},
      {"1E3", bitsOf(1000.0)},
      {"1e+3", bitsOf(1000.0)},
      {"1000e0", bitsOf(1000.0)},
      {"5.e1", bitsOf(50.0)},
      {"2.5e-3", bitsOf(0.0025)},
      {"0.1", bitsOf(0.1)},
      {"12.3456789", bitsOf(12.3456789)},
      {"0", 0},
      {"-0", 0x8000000000000000},
      {"-0.0", 0x8000000000000000},
      {"-.0", 0x8000000000000000},
      {"-0e5", 0x8000000000000000},
      {"0e400", 0},
      {"-0e" + nines, 0x8000000000000000},
      {"1e-400", 0},
      {"-1e-400", 0x8000000000000000},
      {"5e-324", 1},
      {"-5e-324", 0x8000000000000001},
      {"2.4703282292062328e-324", 1},  // just above half the smallest subnormal
      {"2.4703282292062327e-324", 0},  // just below it
      {"1.7976931348623157e308", 0x7FEFFFFFFFFFFFFF},
      {"-1.7976931348623157e308", 0xFFEFFFFFFFFFFFFF},
      {"1e-" + nines, 0},
      {"-1e-" + nines, 0x8000000000000000},
      {"1e-0000000000000000000000000003", bitsOf(0.001)},  // leading zeros do not cap
      {"Inf", 0x7FF0000000000000},
      {"INFINITY", 0x7FF0000000000000},
      {"+inf", 0x7FF0000000000000},
      {"+Infinity", 0x7FF0000000000000},
      {"-inf", 0xFFF0000000000000},
      {"-Infinity", 0xFFF0000000000000},
  };
  for (const Accepted& c : cases) {
    const NumberResult result = parseNumber(c.text);
    EXPECT_TRUE(result.ok) << c.text;
    EXPECT_EQ(hexBits(bitsOf(result.value)), hexBits(c.bits)) << c.text;
  }
  for (const char* text : {"nan", "NaN", "NAN", "nAn"}) {
    const NumberResult result = parseNumber(text);
    EXPECT_TRUE(result.ok) << text;
    EXPECT_TRUE(std::isnan(result.value)) << text;
  }
}

TEST(NumberReaderTest, RefusesTextsOutsideTheGrammarOrTheRange) {
  const std::string nines(20, '9');
  const std::vector<std::string> cases = {
      // range
      "1.7976931348623159e308", "1e309", "-1e400", "1e" + nines, "-1e" + nines,
      // special texts: sign on nan, shortenings, extensions, other spellings
      "+nan", "-NaN", "in", "infin", "infinite", "nanx", "na", "infinityy", "+-inf", "inf ",
      "nan(1)", "-nan",
      // separators and white space
      "1,5", "1 000", "1'000", "1_000", "1.000.000", " 2", "2 ", " ", "\t1", "1\n",
      // hexadecimal
      "0x1A", "0x1p3",
      // incomplete exponents and mantissas
      "1e", "1e+", "1e-", "e5", ".e5", "1e5.0", "1e5e5", "1ee5",
      // lone and doubled signs and points
      "", ".", "+", "-", "+-1", "--1", "-+1", "1.2.3", "1-", "1+1", "1e+-5",
      // non-ASCII digits and minus, and a NUL byte
      "\xEF\xBC\x91",
      "\xE2\x88\x92"
      "1",
      std::string("1\0", 2)};
  for (const std::string& text : cases) {
    EXPECT_FALSE(parseNumber(text).ok) << '"' << text << '"';
  }
}

// The exponent's magnitude stops growing at 10000 or more, so digits after
// that point change nothing, and a long mantissa can bring the value back.
TEST(NumberReaderTest, CapsTheExponentAndStaysExactWithHugeMantissas) {
  const std::string zeros(10000, '0');
  EXPECT_EQ(parseNumber("0." + zeros + "1e10005").value, 10000.0);
  // 100000000000000000000 is read as 10000: the value is 1e(10000 - 10001).
  EXPECT_EQ(parseNumber("0." + zeros + "1e100000000000000000000").value, 0.1);
  EXPECT_EQ(parseNumber("1" + zeros + "e-10009").value, 1e-9);
  EXPECT_EQ(parseNumber("1" + zeros + "e-100009").value, 1.0);
  EXPECT_EQ(parseNumber("1" + zeros + "e-99999").value, 0.0);
  EXPECT_FALSE(parseNumber("1" + zeros + "e-1000").ok);

  // A megabyte of digits: the exact value decides, not a prefix.
  const std::string many(1 << 20, '0');
  EXPECT_EQ(parseNumber(many + "1.5").value, 1.5);
  const NumberResult tiny = parseNumber("0." + many + "1e99999");
  EXPECT_TRUE(tiny.ok);
  EXPECT_EQ(tiny.value, 0.0);
  EXPECT_EQ(parseNumber("-0." + many).value, 0.0);
  EXPECT_TRUE(std::signbit(parseNumber("-0." + many).value));
  // Halfway between 1 and the next double, then a far tail that rounds up.
  const std::string half = "1.00000000000000011102230246251565404236316680908203125";
  EXPECT_EQ(parseNumber(half).value, 1.0);
  EXPECT_EQ(parseNumber(half + many + "1").value, std::nextafter(1.0, 2.0));
  EXPECT_EQ(parseNumber(half + many + "1e0").value, std::nextafter(1.0, 2.0));
}

// A whole number whose digits from the first non-zero one on outnumber what
// the largest counted exponent (99999) can take back is refused before its
// end is read; one digit fewer, and the exponent still decides.
TEST(NumberReaderTest, RefusesIntegersBeyondAnyExponentButNotBefore) {
  // 100308 digits from the lead: 1e100307, brought down by 99999 to 1e308.
  const std::string lastInRange = "1" + std::string(100307, '0');
  const std::string firstBeyond = lastInRange + "0";
  struct Case {
    std::string text;
    bool ok;
    double value;
  };
  const Case cases[] = {
      {lastInRange + "e-99999", true, 1e308},
      {"-" + lastInRange + "e-99999", true, -1e308},
      {"000" + lastInRange + "e-99999", true, 1e308},
      {lastInRange + ".e-99999", true, 1e308},
      {lastInRange + ".9e-99999", true, 1e308},
      {lastInRange + "e-9999999", true, 1e308},  // counted as 99999
      {lastInRange + "e-99998", false, 0},
      {lastInRange, false, 0},
      {firstBeyond + "e-99999", false, 0},
      {"+" + firstBeyond + "e-99999", false, 0},
      {"0." + firstBeyond + "e5", true, 1e4},  // digits after the point are no integer digits
      {std::string(200000, '0') + "1e-5", true, 1e-5},
      {std::string(200000, '0'), true, 0.0},
      {firstBeyond + "x", false, 0},
      {std::string(10'000'000, '7'), false, 0},
  };
  for (const Case& c : cases) {
    const NumberResult result = parseNumber(c.text);
    EXPECT_EQ(result.ok, c.ok) << c.text.substr(0, 8) << "... of " << c.text.size();
    if (c.ok) {
      EXPECT_EQ(result.value, c.value) << c.text.substr(0, 8) << "...";
    }
  }
}

struct CorpusTally {
  int checked = 0;
  int mismatches = 0;
};

void checkCorpusFile(const std::string& path, CorpusTally& tally) {
  std::ifstream file(path);
  ASSERT_TRUE(file) << "cannot open " << path;
  std::string line;
  while (std::getline(file, line)) {
    std::istringstream fields(line);
    std::string half, single, bits, text;
    if (!(fields >> half >> single >> bits >> text)) continue;
    ++tally.checked;
    const std::uint64_t expected = std::stoull(bits, nullptr, 16);
    const bool tooLarge = (expected & 0x7FFFFFFFFFFFFFFF) == 0x7FF0000000000000;
    const NumberResult result = parseNumber(text);
    const bool agrees = tooLarge ? !result.ok : result.ok && bitsOf(result.value) == expected;
    if (!agrees && ++tally.mismatches <= 10) {
      ADD_FAILURE() << path << ": " << text << " expected " << (tooLarge ? "refusal" : bits)
                    << ", got " << (result.ok ? hexBits(bitsOf(result.value)) : "refusal");
    }
  }
}

TEST(NumberReaderTest, AgreesWithTheFloatParseCorpus) {
  const std::string dir = CALC_TESTDATA_DIR "/float-parse/";
  CorpusTally tally;
  for (const char* name : {"freetype-2-7.txt", "google-wuffs.txt", "lemire-fast-float.txt",
                           "more-test-cases.txt", "tencent-rapidjson.txt"}) {
    checkCorpusFile(dir + name, tally);
  }
  EXPECT_EQ(tally.mismatches, 0) << "of " << tally.checked << " cases";
  EXPECT_EQ(tally.checked, 21232);
}

}  // namespace
}  // namespace calc
