#include "http/request.hpp"

#include <gtest/gtest.h>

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

TEST(RequestTest, HeaderLookupIgnoresCaseAndTakesTheFirst) {
  Header headers[] = {{"content-type", "text/plain"}, {"Content-Type", "x/y"}};
  Request request;
  request.headers = headers;
  EXPECT_EQ(request.header("CONTENT-TYPE"), "text/plain");
  EXPECT_FALSE(request.hasHeader("Host"));
}

}  // namespace
}  // namespace http
