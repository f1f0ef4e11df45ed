// SPDX-License-Identifier: Apache-2.0
// The request's form: which bodies it reads, its errors, the order of the
// body's and the query's values, and the body size limit.
#include "http/request/request_form.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "form_fields.hpp"
#include "http/form/form.hpp"
#include "http/head/request_head.hpp"
#include "http/request/form_body.hpp"
#include "http/request/request.hpp"

namespace {

// A request with the given method, content type, body and query: its head
// parsed from bytes, and what its form makes of the body decided as the
// plan decides it.
class ParseFormTest : public testing::Test {
 protected:
  http::Request& request(std::string_view method, std::string_view contentType,
                         std::string_view body, std::string_view query) {
    bytes_.assign(method).append(" /");
    if (!query.empty()) bytes_.append("?").append(query);
    bytes_.append(" HTTP/1.1\r\nHost: x\r\n");
    if (!contentType.empty()) bytes_.append("Content-Type: ").append(contentType).append("\r\n");
    bytes_.append("\r\n");
    EXPECT_EQ(http::parseRequestHead(bytes_, head_).status, http::HeadStatus::complete) << bytes_;
    request_.formBody = http::formBodyOf(head_);
    request_.body = body;
    return request_;
  }

  std::string bytes_;
  http::RequestHead head_;
  http::Form form_;
  http::Request request_{head_, form_};
};

constexpr std::string_view urlEncoded = "application/x-www-form-urlencoded";

TEST_F(ParseFormTest, BodyValuesComeBeforeQueryValues) {
  http::Request& r = request("POST", urlEncoded, "a=1&b=x", "a=2");
  EXPECT_EQ(http::parseForm(r), "");
  EXPECT_EQ(fieldsOf(r.form), (Fields{{"a", "1"}, {"b", "x"}, {"a", "2"}}));
  EXPECT_EQ(r.form.values("a"), (std::vector<std::string>{"1", "2"}));
}

TEST_F(ParseFormTest, BodyDecodedOnlyForUrlEncodedPostPutPatch) {
  struct Case {
    std::string_view method;
    std::string_view contentType;
    bool bodyDecoded;
  };
  const Case cases[] = {
      {"POST", urlEncoded, true},
      {"PUT", urlEncoded, true},
      {"PATCH", urlEncoded, true},
      {"POST", "Application/X-WWW-Form-Urlencoded; charset=utf-8", true},
      {"POST", " application/x-www-form-urlencoded ;charset=\"koi8-r\";", true},
      {"GET", urlEncoded, false},
      {"DELETE", urlEncoded, false},
      {"HEAD", urlEncoded, false},
      {"OPTIONS", urlEncoded, false},
      {"post", urlEncoded, false},
      {"POST", "multipart/form-data; boundary=xyz", false},
      {"POST", "text/plain", false},
      {"POST", "", false},
      {"PATCH", "", false},
      {"POST", "application/x-www-form-urlencoded-x", false},
      {"POST", "application/x-www-form", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.contentType));
    http::Request& r = request(c.method, c.contentType, "a=1", "b=2");
    const http::FormBody policy = http::formBodyOf(head_);
    EXPECT_EQ(policy.reads, c.bodyDecoded);
    EXPECT_EQ(policy.error, "");
    EXPECT_EQ(http::parseForm(r), "");
    Fields expected{{"b", "2"}};
    if (c.bodyDecoded) expected.insert(expected.begin(), {"a", "1"});
    EXPECT_EQ(fieldsOf(r.form), expected);
    request_.reset();
  }
}

// Every method against every kind of content type: only POST, PUT and PATCH
// (in that case) give the form their body, and only with a URL-encoded
// type; a malformed type is their error and nobody else's.
TEST_F(ParseFormTest, FormBodyForEveryMethodAndContentType) {
  struct Method {
    std::string_view name;
    bool readsBody;
  };
  struct Type {
    std::string_view value;
    bool urlEncoded;
    std::string_view error;
  };
  const Method methods[] = {{"POST", true},  {"PUT", true},      {"PATCH", true},
                            {"GET", false},  {"HEAD", false},    {"DELETE", false},
                            {"post", false}, {"OPTIONS", false}, {"CONNECT", false}};
  const Type types[] = {
      {urlEncoded, true, ""},
      {"APPLICATION/x-www-form-URLENCODED;charset=utf-8", true, ""},
      {"multipart/form-data; boundary=b", false, ""},
      {"text/plain", false, ""},
      {"", false, ""},
      {";", false, "mime: no media type"},
      {"application x-www-form-urlencoded", false, "mime: expected slash after first token"},
      {"application/x-www-form-urlencoded; q", false, "mime: invalid media parameter"},
  };
  for (const Method& m : methods) {
    for (const Type& t : types) {
      SCOPED_TRACE(std::string(m.name) + " " + std::string(t.value));
      request(m.name, t.value, "a=1", "");
      const http::FormBody policy = http::formBodyOf(head_);
      EXPECT_EQ(policy.reads, m.readsBody && t.urlEncoded);
      EXPECT_EQ(policy.error, m.readsBody ? t.error : "");
    }
  }
}

TEST_F(ParseFormTest, ContentTypeErrorsOnlyForBodyMethods) {
  struct Case {
    std::string_view method;
    std::string_view contentType;
    std::string_view error;
  };
  const Case cases[] = {
      {"POST", ";", "mime: no media type"},
      {"PUT", "text/plain; a=1; A=2", "mime: duplicate parameter name"},
      {"PATCH", "application/", "mime: expected token after slash"},
      {"POST", "application/x-www-form-urlencoded; charset", "mime: invalid media parameter"},
      {"GET", ";", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.contentType));
    http::Request& r = request(c.method, c.contentType, "a=1", "b=2");
    const http::FormBody policy = http::formBodyOf(head_);
    EXPECT_FALSE(policy.reads);
    EXPECT_EQ(policy.error, c.error);
    EXPECT_EQ(http::parseForm(r), c.error);
    // The query string is still decoded; the body never is.
    EXPECT_EQ(fieldsOf(r.form), (Fields{{"b", "2"}}));
    request_.reset();
  }
}

// parseForm reads what the plan decided and never the content type: a body
// the plan gives the form is decoded whatever the head says, and one it
// withholds is not.
TEST_F(ParseFormTest, GoesByThePlanNotByTheContentType) {
  http::Request& given = request("POST", "text/plain", "a=1", "b=2");
  given.formBody = {.reads = true, .error = {}};
  EXPECT_EQ(http::parseForm(given), "");
  EXPECT_EQ(fieldsOf(given.form), (Fields{{"a", "1"}, {"b", "2"}}));

  request_.reset();
  http::Request& withheld = request("POST", urlEncoded, "a=1", "b=2");
  withheld.formBody = {};
  EXPECT_EQ(http::parseForm(withheld), "");
  EXPECT_EQ(fieldsOf(withheld.form), (Fields{{"b", "2"}}));

  request_.reset();
  http::Request& refused = request("POST", urlEncoded, "a=1", "b=2");
  refused.formBody = {.reads = false, .error = "mime: no media type"};
  EXPECT_EQ(http::parseForm(refused), "mime: no media type");
  EXPECT_EQ(fieldsOf(refused.form), (Fields{{"b", "2"}}));
}

TEST_F(ParseFormTest, BodyErrorWinsOverQueryError) {
  http::Request& r = request("POST", urlEncoded, "a=%zz&c=3", "b=%yy&d=4");
  EXPECT_EQ(http::parseForm(r), R"(invalid URL escape "%zz")");
  EXPECT_EQ(fieldsOf(r.form), (Fields{{"c", "3"}, {"d", "4"}}));
}

TEST_F(ParseFormTest, QueryErrorReportedWhenBodyIsClean) {
  http::Request& r = request("GET", "", "", "a=1&b=2&c=%zz");
  EXPECT_EQ(http::parseForm(r), R"(invalid URL escape "%zz")");
  EXPECT_EQ(fieldsOf(r.form), (Fields{{"a", "1"}, {"b", "2"}}));
}

TEST_F(ParseFormTest, BodyReadErrorIsShownAndGivesNoValues) {
  http::Request& r = request("POST", urlEncoded, "", "a=1");
  r.bodyError = "unexpected EOF";
  EXPECT_EQ(http::parseForm(r), "unexpected EOF");
  EXPECT_EQ(fieldsOf(r.form), (Fields{{"a", "1"}}));
}

TEST_F(ParseFormTest, BodySizeLimit) {
  // "a=" followed by padding, exactly at the limit and one byte over it.
  std::string body = "a=" + std::string(http::maxFormBodyBytes - 2, 'x');
  http::Request& r = request("POST", urlEncoded, body, "q=1");
  EXPECT_EQ(http::parseForm(r), "");
  ASSERT_EQ(r.form.fields().size(), 2u);
  EXPECT_EQ(r.form.first("a")->size(), http::maxFormBodyBytes - 2);

  body += 'x';
  request_.reset();
  http::Request& over = request("POST", urlEncoded, body, "q=1");
  EXPECT_EQ(http::parseForm(over), "http: POST too large");
  EXPECT_EQ(fieldsOf(over.form), (Fields{{"q", "1"}}));
}

TEST_F(ParseFormTest, DecodesOnceAndKeepsItsError) {
  http::Request& r = request("POST", urlEncoded, "a=1", "b=%zz");
  const std::string& first = http::parseForm(r);
  EXPECT_EQ(first, R"(invalid URL escape "%zz")");
  head_.query = "c=3";
  r.body = "d=4";
  EXPECT_EQ(&http::parseForm(r), &first);
  EXPECT_EQ(first, R"(invalid URL escape "%zz")");
  EXPECT_EQ(fieldsOf(r.form), (Fields{{"a", "1"}}));
}

// A body at the size limit made of one-letter fields ("a&a&..."): the form
// holds nothing per field, and a, b and the error are still right.
TEST_F(ParseFormTest, MillionsOfFieldsCostNoMemoryPerField) {
  struct Case {
    std::string_view tail;  // replaces the last bytes of the body
    const char* b;          // expected value of b, or null
    std::string error;
  };
  const Case cases[] = {
      {"", nullptr, ""},
      {"&b=2", "2", ""},
      {"&%zz", nullptr, R"(invalid URL escape "%zz")"},
      {"&b=%4", nullptr, R"(invalid URL escape "%4")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tail));
    std::string body;
    body.reserve(http::maxFormBodyBytes);
    while (body.size() + 2 <= http::maxFormBodyBytes) body += "a&";
    body.replace(body.size() - c.tail.size(), c.tail.size(), c.tail);
    ASSERT_GT(body.size(), 5'200'000u);
    request_.reset();
    http::Request& r = request("POST", urlEncoded, body, "");
    EXPECT_EQ(http::parseForm(r), c.error);
    ASSERT_NE(r.form.first("a"), nullptr);
    EXPECT_EQ(*r.form.first("a"), "");
    if (c.b == nullptr) {
      EXPECT_EQ(r.form.first("b"), nullptr);
    } else {
      ASSERT_NE(r.form.first("b"), nullptr);
      EXPECT_EQ(*r.form.first("b"), c.b);
    }
    EXPECT_LE(r.form.heldBytes(), 256u);
  }
}

}  // namespace
