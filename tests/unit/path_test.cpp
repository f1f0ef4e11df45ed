// SPDX-License-Identifier: Apache-2.0
// Path cleaning, the quick clean check against it, and the escaping of a
// cleaned path for Location.
#include "http/head/path.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace http {
namespace {

using namespace std::string_literals;

struct PathCase {
  std::string_view in;
  std::string_view out;
};

constexpr PathCase cleanCases[] = {
    {"", "/"},
    {"/", "/"},
    {"//", "/"},
    {"a", "/a"},
    {"a/", "/a/"},
    {"/a/", "/a/"},
    {"/a//b", "/a/b"},
    {"/a/./b/", "/a/b/"},
    {"/a/../b", "/b"},
    {"/..", "/"},
    {"/../", "/"},
    {"/../../a/..", "/"},
    {"/./", "/"},
    {"/.", "/"},
    {"/a/.", "/a"},
    {"/a/..", "/"},
    {"/a/b/../../..", "/"},
    {"/a/b/c/../../d/", "/a/d/"},
    {"///a///b///", "/a/b/"},
    {"/a/.../b", "/a/.../b"},
    {"/a/..b/.c/", "/a/..b/.c/"},
    {"/favicon.ico", "/favicon.ico"},
    {"/x/y/", "/x/y/"},
    {"../a", "/a"},
    {"/a\\..\\b", "/a\\..\\b"},
};

TEST(CleanPath, Table) {
  for (const PathCase& c : cleanCases) {
    EXPECT_EQ(cleanPath(c.in), c.out) << c.in;
  }
}

TEST(CleanPath, CleaningTwiceChangesNothing) {
  for (const PathCase& c : cleanCases) {
    EXPECT_EQ(cleanPath(c.out), c.out) << c.in;
  }
}

TEST(CleanPath, IsCleanPathAgreesWithCleaning) {
  // Every path of up to eight bytes made of "/", "." and "a".
  std::string path;
  int checked = 0;
  auto visit = [&](auto&& self, std::size_t length) -> void {
    ++checked;
    EXPECT_EQ(isCleanPath(path), cleanPath(path) == path) << path;
    if (length == 8) return;
    for (char c : {'/', '.', 'a'}) {
      path.push_back(c);
      self(self, length + 1);
      path.pop_back();
    }
  };
  visit(visit, 0);
  EXPECT_EQ(checked, 9841);
}

TEST(CleanPath, DeepPathsStayLinear) {
  // Many ".." segments each undoing one segment: the result must come out
  // right without quadratic rescans (kept large enough to notice).
  std::string deep;
  for (int k = 0; k < 100000; ++k) deep += "/seg";
  for (int k = 0; k < 99999; ++k) deep += "/..";
  EXPECT_EQ(cleanPath(deep), "/seg");
}

TEST(EscapePath, Table) {
  const PathCase cases[] = {
      {"/a-b_c.d~e/", "/a-b_c.d~e/"},
      {"$&+,/:;=@", "$&+,/:;=@"},
      {"/a b", "/a%20b"},
      {"/?#%", "/%3F%23%25"},
      {"!'()*", "%21%27%28%29%2A"},
      {"\"<>[]\\^`{|}", "%22%3C%3E%5B%5D%5C%5E%60%7B%7C%7D"},
      {"/\xd0\x94", "/%D0%94"},
      {"\x01\x7f\xff", "%01%7F%FF"},
      {"", ""},
  };
  for (const PathCase& c : cases) {
    EXPECT_EQ(escapePath(c.in), c.out) << c.in;
  }
  EXPECT_EQ(escapePath("a\0b"s), "a%00b");
}

}  // namespace
}  // namespace http
