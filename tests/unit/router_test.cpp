// SPDX-License-Identifier: Apache-2.0
// The route table: patterns ending in "/" match every path below them, others
// only themselves, the longest match wins whatever the order of registration,
// and a path no pattern matches has no handler.
#include "http/request/router.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "http/form/form.hpp"

namespace http {
namespace {

// Records what a handler writes.
class Recorder : public ResponseWriter {
 public:
  void write(std::string_view bytes) override { text.append(bytes); }
  std::string text;
};

// A router whose handlers each write their own pattern.
Router routerOf(const std::vector<std::string>& patterns) {
  Router router;
  for (const std::string& pattern : patterns) {
    router.handle(pattern, [pattern](ResponseWriter& writer, Request&) { writer.write(pattern); });
  }
  return router;
}

// The pattern whose handler serves `path`, or "(none)".
std::string patternFor(const Router& router, std::string_view path) {
  const Handler* handler = router.find(path);
  if (handler == nullptr) return "(none)";
  Recorder writer;
  RequestHead head;
  Form form;
  Request request{head, form};
  (*handler)(writer, request);
  return writer.text;
}

struct RouteCase {
  std::string_view path;
  std::string pattern;  // the one that serves it
};

TEST(RouterTest, LongestMatchingPatternServes) {
  // Registered shortest last and longest first, so that the order cannot be
  // what decides.
  const Router router = routerOf({"/a/b/", "/exact", "/n/", "/"});
  const RouteCase cases[] = {
      {"/", "/"},
      {"/anything", "/"},
      {"/n/", "/n/"},
      {"/n/5", "/n/"},
      {"/n/5/6", "/n/"},
      {"/n", "/"},  // "/n/" does not cover "/n"
      {"/N/5", "/"},
      {"/exact", "/exact"},
      {"/exact/", "/"},  // an exact pattern covers nothing
                         // below it
      {"/exactly", "/"},
      {"/exac", "/"},
      {"/a/b/c", "/a/b/"},
      {"/a/b/", "/a/b/"},
      {"/a/b", "/"},
      {"/a/", "/"},
  };
  for (const RouteCase& c : cases) EXPECT_EQ(patternFor(router, c.path), c.pattern) << c.path;
}

TEST(RouterTest, NoHandlerWithoutAMatchingPattern) {
  const Router none;
  EXPECT_EQ(patternFor(none, "/"), "(none)");

  const Router router = routerOf({"/n/", "/exact"});
  const RouteCase cases[] = {
      {"/", "(none)"},  {"/n", "(none)"}, {"/exact/", "(none)"}, {"", "(none)"},
      {"n/", "(none)"}, {"/n/x", "/n/"},  {"/exact", "/exact"},  {"/exactly", "(none)"},
  };
  for (const RouteCase& c : cases) EXPECT_EQ(patternFor(router, c.path), c.pattern) << c.path;
}

// The service's own table: everything goes to the page.
TEST(RouterTest, RootPatternTakesEveryPath) {
  const Router router = routerOf({"/"});
  for (std::string_view path : {"/", "/favicon.ico", "/a/b/c", "/?a=1", "//"}) {
    EXPECT_EQ(patternFor(router, path), "/") << path;
  }
  EXPECT_EQ(patternFor(router, "*"), "(none)");
  EXPECT_EQ(patternFor(router, ""), "(none)");
}

}  // namespace
}  // namespace http
