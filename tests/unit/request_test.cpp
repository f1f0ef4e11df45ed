// SPDX-License-Identifier: Apache-2.0
// The form container's lookups, added fields and memory, and the request's
// header lookup.
#include "http/request/request.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/form/form.hpp"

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

TEST(RequestTest, HeaderLookupIgnoresCaseAndTakesTheFirst) {
  RequestHead head;
  head.headers = {{"content-type", "text/plain"}, {"Content-Type", "x/y"}};
  Form form;
  Request request{head, form};
  EXPECT_EQ(request.header("CONTENT-TYPE"), "text/plain");
  EXPECT_FALSE(request.hasHeader("Host"));
}

}  // namespace
}  // namespace http
