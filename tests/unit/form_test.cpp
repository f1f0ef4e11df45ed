// SPDX-License-Identifier: Apache-2.0
// URL-encoded texts decoded into the form: fields, lookups, the first bad
// escape and its quoting; and the request's form: which bodies it reads, its
// errors and the body size limit.
#include "http/form/form.hpp"
#include "http/head/request_head.hpp"
#include "http/request/form_body.hpp"
#include "http/request/request.hpp"
#include "http/request/request_form.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

Fields fieldsOf(const http::Form& form) {
  Fields out;
  for (const auto& field : form.fields()) out.emplace_back(field.name, field.value);
  return out;
}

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
