// SPDX-License-Identifier: Apache-2.0
// The request as the handler sees it: its header lookup, and its reset for
// the next request.
#include "http/request/request.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/form/form.hpp"
#include "http/request/request_form.hpp"

namespace http {
namespace {

TEST(RequestTest, HeaderLookupIgnoresCaseAndTakesTheFirst) {
  RequestHead head;
  head.headers = {{"content-type", "text/plain"}, {"Content-Type", "x/y"}};
  Form form;
  Request request{head, form};
  EXPECT_EQ(request.header("CONTENT-TYPE"), "text/plain");
  EXPECT_FALSE(request.hasHeader("Host"));
}

// After a reset the request holds no body, no form and no error of the last
// request, and its form is decoded anew.
TEST(RequestTest, ResetForgetsTheBodyAndTheForm) {
  RequestHead head;
  head.query = "a=%zz";
  Form form;
  Request request{head, form};
  request.formBody.reads = true;
  request.body = "b=1";
  request.bodyError = "unexpected EOF";
  EXPECT_EQ(parseForm(request), "unexpected EOF");
  EXPECT_EQ(form.first("b"), nullptr);

  request.reset();
  EXPECT_TRUE(request.body.empty());
  EXPECT_TRUE(request.bodyError.empty());
  EXPECT_FALSE(request.formBody.reads);
  EXPECT_FALSE(request.formParsed);
  EXPECT_TRUE(request.formError.empty());
  EXPECT_TRUE(form.fields().empty());
  head.query = "a=1";
  EXPECT_EQ(parseForm(request), "");
  ASSERT_NE(form.first("a"), nullptr);
  EXPECT_EQ(*form.first("a"), "1");
}

}  // namespace
}  // namespace http
