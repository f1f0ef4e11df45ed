// SPDX-License-Identifier: Apache-2.0
// A parsed head moved onto a copy of its bytes: every view into the old bytes
// follows, views into the decoded path and the refusal texts stay, and empty
// views stay valid.
#include "http/head/parsed_head.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "http/head/request_head.hpp"

namespace http {
namespace {

// Every view of a head, in a fixed order: the path first.
std::vector<std::string_view> viewsOf(const RequestHead& head) {
  std::vector<std::string_view> views = {head.path,      head.method,  head.target, head.scheme,
                                         head.authority, head.rawPath, head.query};
  for (const Header& field : head.headers) {
    views.push_back(field.name);
    views.push_back(field.value);
  }
  return views;
}

bool within(std::string_view view, const std::string& bytes) {
  return view.data() >= bytes.data() && view.data() + view.size() <= bytes.data() + bytes.size();
}

// Parses `text` from `old` (filled with it), moves the head onto a copy and
// scribbles over `old`: the head must read as it did, from the copy.
TEST(Rebase, ViewsFollowTheBytesAndTheDecodedPathStays) {
  const std::string texts[] = {
      "GET /a/b?x=1&y=2 HTTP/1.1\r\nHost: h:80\r\nX-Empty:\r\nCookie: c=1\r\n\r\n",
      "POST http://h:8/p%41th?q HTTP/1.0\r\nContent-Type: text/plain\r\nExpect: x\r\n\r\n",
      "GET /%D0%96? HTTP/1.1\r\nHost: h\r\n\r\n",
      "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n",
      "CONNECT h:443 HTTP/1.1\r\nHost: h:443\r\n\r\n",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    // The head stands after other bytes, as a pipelined one does.
    std::string old = "GET /first HTTP/1.1\r\n\r\n" + text;
    const std::string_view bytes = std::string_view(old).substr(old.size() - text.size());
    RequestHead head;
    ASSERT_EQ(parseRequestHead(bytes, head).status, HeadStatus::complete);
    const bool decoded = !head.decodedPath.empty();
    const char* const decodedAt = head.path.data();
    std::vector<std::string> expected;
    for (std::string_view view : viewsOf(head)) expected.emplace_back(view);
    const std::string expect = head.facts.expect ? std::string(head.facts.expect->value) : "";
    const std::string type =
        head.facts.contentType ? std::string(head.facts.contentType->value) : "";

    const std::string copy(bytes);
    head.rebase(bytes, copy.data());
    std::fill(old.begin(), old.end(), '#');

    const std::vector<std::string_view> views = viewsOf(head);
    ASSERT_EQ(views.size(), expected.size());
    for (std::size_t i = 0; i < views.size(); ++i) {
      EXPECT_EQ(views[i], expected[i]) << "view " << i;
      if (i > 0 && !views[i].empty()) {
        EXPECT_TRUE(within(views[i], copy)) << "view " << i;
      }
    }
    if (decoded) {
      EXPECT_EQ(head.path.data(), decodedAt);
      EXPECT_EQ(head.path.data(), head.decodedPath.data());
    } else if (!head.path.empty()) {
      EXPECT_TRUE(within(head.path, copy));
    }
    EXPECT_EQ(head.facts.expect ? std::string(head.facts.expect->value) : "", expect);
    EXPECT_EQ(head.facts.contentType ? std::string(head.facts.contentType->value) : "", type);
  }
}

// An empty view that points nowhere stays so; one that points at the old
// bytes (an empty query, an empty field value) moves to the same place in the
// copy, its end included.
TEST(Rebase, EmptyViewsStayValid) {
  const std::string old = "GET /a? HTTP/1.1\r\nHost: h\r\nX:\r\n\r\n";
  RequestHead head;
  ASSERT_EQ(parseRequestHead(old, head).status, HeadStatus::complete);
  ASSERT_EQ(head.scheme.data(), nullptr);
  ASSERT_EQ(head.authority.data(), nullptr);
  ASSERT_TRUE(head.query.empty() && head.hasQuery);
  const std::size_t queryAt = static_cast<std::size_t>(head.query.data() - old.data());
  ASSERT_EQ(head.headers.size(), 2u);
  const std::size_t emptyValueAt =
      static_cast<std::size_t>(head.headers[1].value.data() - old.data());

  const std::string copy = old;
  head.rebase(old, copy.data());
  EXPECT_EQ(head.scheme.data(), nullptr);
  EXPECT_EQ(head.authority.data(), nullptr);
  EXPECT_EQ(head.query.data(), copy.data() + queryAt);
  EXPECT_TRUE(head.query.empty());
  EXPECT_EQ(head.headers[1].value.data(), copy.data() + emptyValueAt);

  // An empty view just past the old bytes moves to just past the copy.
  head.query = std::string_view(old.data() + old.size(), 0);
  head.rebase(old, copy.data());
  EXPECT_EQ(head.query.data(), copy.data() + copy.size());
}

// Texts the parser gives that are not the request's bytes stay where they are.
TEST(Rebase, TheRefusalTextStays) {
  const std::string old = "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n";
  RequestHead head;
  ASSERT_EQ(parseRequestHead(old, head).status, HeadStatus::complete);
  const std::string_view refusal = head.facts.refusal;
  ASSERT_EQ(refusal, "too many Host headers");
  const std::string copy = old;
  head.rebase(old, copy.data());
  EXPECT_EQ(head.facts.refusal.data(), refusal.data());
  EXPECT_TRUE(within(head.headers[1].value, copy));
}

}  // namespace
}  // namespace http
