// SPDX-License-Identifier: Apache-2.0
// Content-Type values parsed into type and parameters, and the errors of
// malformed ones.
#include "http/head/media_type.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using Params = std::vector<std::pair<std::string, std::string>>;

// The parameters are compared as an ordered vector of pairs, so a case lists them in the order
// they appear in the header value: boundary before a, not sorted.
struct ValidCase {
  std::string contentType;
  std::string type;
  Params params;
};

class MediaTypeValidTest : public testing::TestWithParam<ValidCase> {};

// An empty error is what marks success. The checks don't stop at the first failure, so a wrong
// error still shows the type and parameters that came with it.
TEST_P(MediaTypeValidTest, Parses) {
  const ValidCase& c = GetParam();
  http::MediaType m = http::parseMediaType(c.contentType);
  EXPECT_EQ(m.error, "");
  EXPECT_EQ(m.type, c.type);
  EXPECT_EQ(m.params, c.params);
}

// Type and parameter names are expected in lower case, while values keep theirs: Charset=UTF-8
// gives charset and UTF-8. Inside quotes a semicolon doesn't end the value and a backslash yields
// the character after it, so \"z\" becomes "z". An empty value is accepted only when quoted.
INSTANTIATE_TEST_SUITE_P(
    Valid, MediaTypeValidTest,
    testing::Values(
        ValidCase{"text/plain", "text/plain", {}},
        ValidCase{"  Application/X-WWW-Form-Urlencoded\t", "application/x-www-form-urlencoded", {}},
        ValidCase{"text", "text", {}}, ValidCase{"text/plain;", "text/plain", {}},
        ValidCase{"text/plain ; ", "text/plain", {}},
        ValidCase{"text/plain; Charset=UTF-8", "text/plain", {{"charset", "UTF-8"}}},
        ValidCase{"multipart/form-data;boundary = x-y.z ;a=b;",
                  "multipart/form-data",
                  {{"boundary", "x-y.z"}, {"a", "b"}}},
        ValidCase{R"(a/b; q="x;y \"z\" \\ w")", "a/b", {{"q", R"(x;y "z" \ w)"}}},
        ValidCase{R"(a/b; q="")", "a/b", {{"q", ""}}},
        ValidCase{"a/b; q=\"\xd0\x96\"", "a/b", {{"q", "\xd0\x96"}}}));

// The error is a view, so it must refer to text that outlives the case, as the string literals
// behind the constants below do.
struct ErrorCase {
  std::string contentType;
  std::string_view error;
};

class MediaTypeErrorTest : public testing::TestWithParam<ErrorCase> {};

// Only the error is compared; what type and parameters hold after a refusal is left open.
TEST_P(MediaTypeErrorTest, Rejects) {
  const ErrorCase& c = GetParam();
  EXPECT_EQ(http::parseMediaType(c.contentType).error, c.error);
}

constexpr std::string_view noType = "mime: no media type";
constexpr std::string_view noSlash = "mime: expected slash after first token";
constexpr std::string_view noSubtype = "mime: expected token after slash";
constexpr std::string_view extra = "mime: unexpected content after media subtype";
constexpr std::string_view badParam = "mime: invalid media parameter";
// Names clash after lowering, so a and A are duplicates, and repeating the same value doesn't
// excuse it: a=1 followed later by a="1" is refused.
constexpr std::string_view duplicate = "mime: duplicate parameter name";

// Several cases sit one step from a valid one: "text/plain;" parses but a second semicolon is
// refused, and "text" parses but "text plain" lacks its slash. A line break is refused in quotes
// even after a backslash.
INSTANTIATE_TEST_SUITE_P(
    Errors, MediaTypeErrorTest,
    testing::Values(ErrorCase{"", noType}, ErrorCase{";", noType}, ErrorCase{"  ; a=b", noType},
                    ErrorCase{"/plain", noType}, ErrorCase{"\xd0\x96/x", noType},
                    ErrorCase{"text plain", noSlash}, ErrorCase{"text(x)", noSlash},
                    ErrorCase{"text/", noSubtype}, ErrorCase{"text/ plain", noSubtype},
                    ErrorCase{"text//plain", noSubtype}, ErrorCase{"text/plain/x", extra},
                    ErrorCase{"text/plain x", extra}, ErrorCase{"text/plain; a", badParam},
                    ErrorCase{"text/plain; a=", badParam}, ErrorCase{"text/plain; =b", badParam},
                    ErrorCase{"text/plain; a=b c=d", badParam},
                    ErrorCase{"text/plain; a=@", badParam}, ErrorCase{"text/plain;;", badParam},
                    ErrorCase{"text/plain; ;", badParam},
                    ErrorCase{"text/plain; a=\"open", badParam},
                    ErrorCase{"text/plain; a=\"x\ry\"", badParam},
                    ErrorCase{"text/plain; a=\"x\\\ny\"", badParam},
                    ErrorCase{"text/plain; a=1; A=2", duplicate},
                    ErrorCase{"text/plain; a=1; b=2; a=\"1\"", duplicate}));

}  // namespace
