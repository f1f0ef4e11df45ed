// SPDX-License-Identifier: Apache-2.0
// Percent-decoding of one name or value.
#include "http/text/percent_decode.hpp"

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

// In a path a "+" is itself; the escapes decode as in a form.
TEST(PercentDecodeTest, APlusIsItselfWhereTheCallerSaysSo) {
  std::string out;
  std::string_view bad;
  ASSERT_TRUE(percentDecode("/a+b%2B%20+", out, bad, Plus::itself));
  EXPECT_EQ(out, "/a+b+ +");
  ASSERT_TRUE(percentDecode("a+b", out, bad, Plus::itself));
  EXPECT_EQ(out, "a+b");
  EXPECT_FALSE(percentDecode("+%+1", out, bad, Plus::itself));
  EXPECT_EQ(bad, "%+1");
}

}  // namespace
}  // namespace http
