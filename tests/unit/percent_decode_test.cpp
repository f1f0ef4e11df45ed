// Percent-decoding of one name or value, and the block-wise search for the
// first bad escape, against a byte-by-byte search wherever the escape stands
// in or across the blocks.
#include "http/form/percent_decode.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace http {
namespace {

TEST(PercentDecodeTest, DecodesEscapesAndPlusAndStopsAtABadEscape) {
  struct Case {
    std::string_view raw;
    bool ok;
    std::string decoded;   // when ok
    std::string_view bad;  // when not
  };
  const Case cases[] = {
      {"", true, "", ""},
      {"plain", true, "plain", ""},
      {"a+b", true, "a b", ""},
      {"%41%62%2b%2B", true, "Ab++", ""},
      {"%d0%96%00", true, std::string("\xd0\x96\0", 3), ""},
      {"x%", false, "", "%"},
      {"x%4", false, "", "%4"},
      {"%4g%41", false, "", "%4g"},
      {"%41%zz%41", false, "", "%zz"},
      {"%+1", false, "", "%+1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.raw));
    std::string out = "left over";
    std::string_view bad;
    ASSERT_EQ(percentDecode(c.raw, out, bad), c.ok);
    if (c.ok) {
      EXPECT_EQ(out, c.decoded);
    } else {
      EXPECT_EQ(bad, c.bad);
    }
  }
}

std::size_t badEscapeByteByByte(std::string_view raw) {
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') continue;
    auto hex = [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    };
    if (raw.size() - i < 3 || !hex(raw[i + 1]) || !hex(raw[i + 2])) return i;
    i += 2;
  }
  return std::string_view::npos;
}

// Texts of every length up to three wide blocks, good escapes throughout,
// with one broken escape at every offset: cut short by the end, or with a
// bad first or second digit, which may lie in the next block.
TEST(FindBadEscapeTest, FindsTheFirstBadEscapeWhereverItStands) {
  for (std::size_t size = 0; size <= 100; ++size) {
    std::string good;
    while (good.size() < size) good += "%4a%Ff.+";
    good.resize(size);
    // A cut-off escape at the very end is itself bad: the reference says so.
    EXPECT_EQ(findBadEscape(good), badEscapeByteByByte(good)) << good;
    for (std::size_t at = 0; at < size; ++at) {
      for (std::string_view broken : {"%", "%g", "%4g", "%g4", "%:0", "%0/", "%@0", "%0`", "%G0"}) {
        std::string text = good;
        text.replace(at, broken.size(), broken);
        text.resize(size);
        EXPECT_EQ(findBadEscape(text), badEscapeByteByByte(text)) << text;
      }
    }
  }
}

TEST(FindBadEscapeTest, TextsWithoutEscapesOrWithOnlyGoodOnes) {
  EXPECT_EQ(findBadEscape(std::string(5000, 'x')), std::string_view::npos);
  std::string escapes;
  while (escapes.size() < 5000) escapes += "%e2%82%AC";
  EXPECT_EQ(findBadEscape(escapes), std::string_view::npos);
  EXPECT_EQ(findBadEscape(escapes + "%"), escapes.size());
}

}  // namespace
}  // namespace http
