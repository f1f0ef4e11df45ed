// SPDX-License-Identifier: Apache-2.0
// The form container: URL-encoded texts decoded into it (fields, lookups,
// the first bad escape and its quoting), fields added to it, and its memory.
#include "http/form/form.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "form_fields.hpp"

namespace {

struct PairsCase {
  std::string text;
  Fields fields;
  std::string error;
};

class DecodePairsTest : public testing::TestWithParam<PairsCase> {};

// first() and values() of every name `fields` holds, and of one it does not,
// agree with the list of fields.
void expectLookupsMatch(const http::Form& form, const Fields& fields) {
  std::vector<std::string> names{"not-a-name"};
  for (const auto& field : fields) names.push_back(field.first);
  for (const std::string& name : names) {
    SCOPED_TRACE("name " + name);
    std::vector<std::string> expected;
    for (const auto& field : fields) {
      if (field.first == name) expected.push_back(field.second);
    }
    EXPECT_EQ(form.values(name), expected);
    const std::string_view* value = form.first(name);
    if (expected.empty()) {
      EXPECT_EQ(value, nullptr);
    } else {
      ASSERT_NE(value, nullptr);
      EXPECT_EQ(*value, expected.front());
      EXPECT_EQ(form.first(name), value);
    }
  }
}

TEST_P(DecodePairsTest, DecodesFieldsAndFirstError) {
  const PairsCase& c = GetParam();
  http::Form form;
  EXPECT_EQ(http::decodePairs(c.text, form), c.error);
  EXPECT_EQ(fieldsOf(form), c.fields);
}

TEST_P(DecodePairsTest, LookupsFindTheFieldsInPlace) {
  const PairsCase& c = GetParam();
  http::Form form;
  http::decodePairs(c.text, form);
  expectLookupsMatch(form, c.fields);
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, DecodePairsTest,
    testing::Values(
        PairsCase{"", {}, ""}, PairsCase{"a=1&b=2", {{"a", "1"}, {"b", "2"}}, ""},
        PairsCase{"a=1;b=2", {{"a", "1"}, {"b", "2"}}, ""}, PairsCase{"a=+1", {{"a", " 1"}}, ""},
        PairsCase{"a=%2B1", {{"a", "+1"}}, ""}, PairsCase{"a", {{"a", ""}}, ""},
        PairsCase{"&&a=1&&", {{"a", "1"}}, ""}, PairsCase{";&;", {}, ""},
        PairsCase{"=5", {{"", "5"}}, ""}, PairsCase{"a==b=c", {{"a", "=b=c"}}, ""},
        PairsCase{"a=", {{"a", ""}}, ""},
        PairsCase{"a=1&a=2&b=3&a=4", {{"a", "1"}, {"a", "2"}, {"b", "3"}, {"a", "4"}}, ""},
        // Hex digits in either case, the escaped separators stay in the value.
        PairsCase{"%61%3d=%3D%3B%26%2b%2Bx", {{"a=", "=;&++x"}}, ""},
        PairsCase{"x=%D0%96%00%ff", {{"x", std::string("\xd0\x96\0\xff", 4)}}, ""},
        PairsCase{"%2B+a+=1", {{"+ a ", "1"}}, ""},
        // A bad escape drops its whole piece; the others are kept.
        PairsCase{"a=1&b=2&c=%zz", {{"a", "1"}, {"b", "2"}}, R"(invalid URL escape "%zz")"},
        PairsCase{"a=1&%zz=2&b=3", {{"a", "1"}, {"b", "3"}}, R"(invalid URL escape "%zz")"},
        PairsCase{"x=%4&y=%zz&z=ok", {{"z", "ok"}}, R"(invalid URL escape "%4")"},
        PairsCase{"%g=%h", {}, R"(invalid URL escape "%g")"},
        PairsCase{"a=%41%", {}, R"(invalid URL escape "%")"},
        PairsCase{"a=1%;b=2", {{"b", "2"}}, R"(invalid URL escape "%")"},
        PairsCase{"a=%4z1", {}, R"(invalid URL escape "%4z")"}));

// The quoting of the offending text in a bad escape's error.
struct EscapeCase {
  std::string text;
  std::string quoted;
};

class EscapeErrorTest : public testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeErrorTest, QuotesOffendingText) {
  const EscapeCase& c = GetParam();
  http::Form form;
  EXPECT_EQ(http::decodePairs(c.text, form), "invalid URL escape " + c.quoted);
  EXPECT_TRUE(form.fields().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Quoting, EscapeErrorTest,
    testing::Values(
        EscapeCase{"%zz", R"("%zz")"}, EscapeCase{"1%", R"("%")"}, EscapeCase{"%4", R"("%4")"},
        EscapeCase{"v=%4z1", R"("%4z")"}, EscapeCase{"%\"\\", R"("%\"\\")"},
        EscapeCase{"%\a\b", R"("%\a\b")"}, EscapeCase{"%\f\n", R"("%\f\n")"},
        EscapeCase{"%\r\t", R"("%\r\t")"}, EscapeCase{"%\v", R"("%\v")"},
        EscapeCase{std::string("%\0\x1f", 3), R"("%\x00\x1f")"}, EscapeCase{"% ~", R"("% ~")"},
        EscapeCase{"%\x7f", R"("%\u007f")"},
        // Cyrillic and Latin-1 letters are printable; C1 controls, the
        // no-break space and the soft hyphen are not.
        EscapeCase{"%Ж", R"("%Ж")"}, EscapeCase{"%я", R"("%я")"}, EscapeCase{"%é", R"("%é")"},
        EscapeCase{"%\xc2\x85", R"("%\u0085")"}, EscapeCase{"%\xc2\xa0", R"("%\u00a0")"},
        EscapeCase{"%\xc2\xad", R"("%\u00ad")"}, EscapeCase{"%\xcd\xb8", R"("%\u0378")"},
        // Bytes that begin no valid UTF-8 sequence, and sequences cut short
        // by the three-byte limit.
        EscapeCase{"%\xff\xfe", R"("%\xff\xfe")"}, EscapeCase{"%\x80z", R"("%\x80z")"},
        EscapeCase{"%\xc0\x80", R"("%\xc0\x80")"}, EscapeCase{"%\xe2\x82\xac", R"("%\xe2\x82")"},
        EscapeCase{"%\xd0", R"("%\xd0")"}, EscapeCase{"%z\xd0\x96", R"("%z\xd0")"}));

// Long values with escapes at every offset and a bad one here and there: the
// lookups, which check only the pieces they reach, agree with the fields.
TEST(LongValuesTest, LookupsAgreeWithFieldsWhereverTheBadEscapeStands) {
  std::vector<std::string> texts;
  for (std::size_t bad : {std::size_t{0}, std::size_t{1}, std::size_t{15}, std::size_t{16},
                          std::size_t{17}, std::size_t{4095}, std::size_t{4200}}) {
    for (std::string_view broken : {"%", "%4", "%4z", "%zz"}) {
      std::string value(4300, 'x');
      for (std::size_t i = 0; i + 3 < value.size(); i += 7) value.replace(i, 3, "%41");
      value.replace(bad, broken.size(), broken);
      texts.push_back("a=1&long=" + value + "&b=2&long=ok");
      texts.push_back("long=" + value.substr(0, bad + broken.size()));
    }
  }
  std::string good = "a=1&long=";
  while (good.size() < 5000) good += "%D0%9A+x%2b";
  texts.push_back(good + "&b=2");
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 40));
    http::Form form;
    http::decodePairs(text, form);
    expectLookupsMatch(form, fieldsOf(form));
  }
}

}  // namespace

namespace http {
namespace {

TEST(FormTest, KeepsValuesInArrivalOrderAndMatchesNamesExactly) {
  Form form;
  form.add("a", "1");
  form.add("A", "9");
  form.add("a", "2");
  ASSERT_NE(form.first("a"), nullptr);
  EXPECT_EQ(*form.first("a"), "1");
  EXPECT_EQ(form.values("a"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(form.first("b"), nullptr);
}

// Added names and values hold the bytes that separate and escape pieces, and
// stay in order with the texts the form views.
TEST(FormTest, AddedFieldsKeepEveryByteAndTheirPlace) {
  const std::string name = "a&b=c;d";
  const std::string value = std::string("%41+x=y&", 8) + std::string("\0\xff", 2);
  Form form;
  decodePairs("n=1", form);
  form.add(name, value);
  form.add("", "");
  form.add("n", "2");
  decodePairs("n=3", form);
  std::vector<std::pair<std::string, std::string>> fields;
  for (const Form::Field& field : form.fields()) fields.emplace_back(field.name, field.value);
  EXPECT_EQ(fields, (std::vector<std::pair<std::string, std::string>>{
                        {"n", "1"}, {name, value}, {"", ""}, {"n", "2"}, {"n", "3"}}));
  EXPECT_EQ(form.values("n"), (std::vector<std::string>{"1", "2", "3"}));
  ASSERT_NE(form.first(name), nullptr);
  EXPECT_EQ(*form.first(name), value);
  ASSERT_NE(form.first(""), nullptr);
  EXPECT_EQ(*form.first(""), "");
}

// A looked-up value stays where it is while other names are looked up, so
// that the page may hold both operands at once.
TEST(FormTest, LookedUpValuesStayPutUntilClear) {
  Form form;
  decodePairs("a=1&b=2&c=3&d=4&e=5", form);
  const std::string_view* a = form.first("a");
  std::vector<const std::string_view*> others;
  for (std::string_view name : {"b", "c", "x", "d", "e", "y"}) others.push_back(form.first(name));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(form.first("a"), a);
  EXPECT_EQ(*a, "1");
  EXPECT_EQ(others[2], nullptr);
  ASSERT_NE(others[4], nullptr);
  EXPECT_EQ(*others[4], "5");
  EXPECT_EQ(form.first("e"), others[4]);

  form.clear();
  EXPECT_EQ(form.first("a"), nullptr);
  EXPECT_TRUE(form.fields().empty());
  decodePairs("a=9", form);
  ASSERT_NE(form.first("a"), nullptr);
  EXPECT_EQ(*form.first("a"), "9");
}

// A short text and the same text made long give the same values, those
// without escapes as views of the text's own bytes, and the body's text comes
// before the query's whichever of them is the short one.
TEST(FormTest, ShortTextsAreLookedUpAsLongOnesAre) {
  const std::string padding = "&" + std::string(70, 'z');
  for (const std::string text :
       {"a=1&b=2", "a=1;b=2", "b=2&a=1&a=3", "a", "&&a=1&&", "=5&a", "a==b=c", "ab=1&a=2",
        "a=1&b=2&c=3&d=4", "a=1&b=2&c=3&d=4&e=5", "A=1&a=", "a=1&b=+2", "a=1&b=%32"}) {
    SCOPED_TRACE(text);
    const std::string padded = text + padding;
    Form split;
    Form whole;
    decodePairs(text, split);
    decodePairs(padded, whole);
    for (std::string_view name : {"a", "b", "e", "", "A", "ab", "x"}) {
      const std::string_view* value = split.first(name);
      const std::string_view* expected = whole.first(name);
      ASSERT_EQ(value == nullptr, expected == nullptr) << name;
      if (value == nullptr) continue;
      EXPECT_EQ(*value, *expected) << name;
      EXPECT_EQ(split.first(name), value) << name;
      if (text.find_first_of("%+") == std::string::npos) {
        EXPECT_TRUE(value->data() >= text.data() && value->data() <= text.data() + text.size());
      }
    }
  }
  Form form;
  const std::string body = std::string("b=body&c=body") + padding;
  decodePairs("a=query&b=query&c=query", form);
  decodePairs(body, form);
  EXPECT_EQ(*form.first("b"), "query");
  Form bodyFirst;
  decodePairs(body, bodyFirst);
  decodePairs("a=query&b=query", bodyFirst);
  EXPECT_EQ(*bodyFirst.first("b"), "body");
  EXPECT_EQ(*bodyFirst.first("a"), "query");
}

// The memory of a large decoded value survives clear() for the next request
// and goes with trim() above the limit.
TEST(FormTest, ClearKeepsTheDecodedMemoryAndTrimFreesIt) {
  const std::string text = "a=" + std::string(100'000, '+');
  Form form;
  decodePairs(text, form);
  ASSERT_NE(form.first("a"), nullptr);
  EXPECT_EQ(*form.first("a"), std::string(100'000, ' '));
  EXPECT_GE(form.heldBytes(), 100'000u);
  form.clear();
  EXPECT_GE(form.heldBytes(), 100'000u);
  form.trim(200'000);
  EXPECT_GE(form.heldBytes(), 100'000u);
  form.trim(1024);
  EXPECT_LE(form.heldBytes(), 1024u);
  decodePairs("a=1", form);
  EXPECT_EQ(*form.first("a"), "1");
}

}  // namespace
}  // namespace http
