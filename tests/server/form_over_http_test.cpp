// SPDX-License-Identifier: Apache-2.0
// The form as it reaches the page over a connection: query strings, request
// bodies of every framing, the body size limit and body read failures.

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "calc/page.hpp"
#include "tests/server/raw_client.hpp"
#include "tests/server/test_server.hpp"

namespace {

using testclient::barePageBytes;
using testclient::Client;
using testclient::Response;
using testclient::TestServer;

constexpr std::size_t formLimit = 10 * 1024 * 1024;
constexpr std::string_view formType = "Content-Type: application/x-www-form-urlencoded\r\n";

// The table rows for operand a and operand b.
std::string operandRows(std::string_view a, std::string_view b) {
  return "<tr><td>Число a</td><td>" + std::string(a) + "</td></tr>\n<tr><td>Число b</td><td>" +
         std::string(b) + "</td></tr>";
}

class FormOverHttpTest : public testing::Test {
 protected:
  FormOverHttpTest() : server_(testclient::calcRouter()) {}
  void SetUp() override { ASSERT_EQ(server_.failure(), ""); }

  // Sends `request` on `client` and returns the page it gets.
  static std::string pageFor(Client& client, const std::string& request) {
    EXPECT_TRUE(client.send(request));
    std::optional<Response> response = client.read();
    EXPECT_TRUE(response) << client.pending();
    if (!response) return {};
    EXPECT_EQ(response->status, 200);
    return response->body;
  }

  std::string pageFor(const std::string& request) {
    Client client(server_.port());
    return pageFor(client, request);
  }

  static std::string withBody(std::string_view method, std::string_view target,
                              std::string_view fields, std::string_view body) {
    return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: h\r\n" +
           std::string(fields) + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           std::string(body);
  }

  TestServer server_;
};

TEST_F(FormOverHttpTest, BadEscapeInTheQueryShowsTheErrorAndNoTable) {
  std::string page = pageFor("GET /?a=1&b=2&c=%zz HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(page.size(), 656u);
  EXPECT_NE(page.find("<p class=\"error\">invalid URL escape &#34;%zz&#34;</p></body></html>"),
            std::string::npos);
  EXPECT_EQ(page.find("<table"), std::string::npos);
}

TEST_F(FormOverHttpTest, BodyValuesComeBeforeTheQueryValues) {
  std::string page = pageFor(withBody("POST", "/?a=2&b=4", formType, "a=1"));
  EXPECT_NE(page.find(operandRows("1.000000", "4.000000")), std::string::npos) << page;
  page = pageFor(withBody("POST", "/?a=2&b=4", formType, "b=3&a=5"));
  EXPECT_NE(page.find(operandRows("5.000000", "3.000000")), std::string::npos) << page;
}

TEST_F(FormOverHttpTest, PutAndPatchBodiesAreDecodedAndGetBodiesIgnored) {
  Client client(server_.port());
  for (std::string_view method : {"PUT", "PATCH"}) {
    std::string page = pageFor(client, withBody(method, "/", formType, "a=6&b=2"));
    EXPECT_NE(page.find(operandRows("6.000000", "2.000000")), std::string::npos) << method;
  }
  for (std::string_view method : {"GET", "DELETE"}) {
    // The body is dropped, and the next request on the connection is read whole.
    std::string page = pageFor(client, withBody(method, "/", formType, "a=6&b=2"));
    EXPECT_EQ(page.size(), barePageBytes) << method;
  }
  std::string page = pageFor(client, "GET /?a=1&b=1 HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_NE(page.find(operandRows("1.000000", "1.000000")), std::string::npos);
}

TEST_F(FormOverHttpTest, ChunkedBodyIsDecoded) {
  Client client(server_.port());
  std::string page =
      pageFor(client, "POST / HTTP/1.1\r\nHost: h\r\n" + std::string(formType) +
                          "Transfer-Encoding: chunked\r\n\r\n"
                          "2\r\na=\r\n3;ext=1\r\n7&b\r\n2\r\n=8\r\n0\r\nTrailer: x\r\n\r\n");
  EXPECT_NE(page.find(operandRows("7.000000", "8.000000")), std::string::npos) << page;
  page = pageFor(client, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(page.size(), barePageBytes);
}

// A body that cannot be read whole, malformed or ended by the peer before
// its length: the page shows the read error and no table, and the
// connection ends.
TEST_F(FormOverHttpTest, UnreadableBodyShowsTheReadErrorAndCloses) {
  struct Case {
    const char* name;
    std::string framingAndBody;
    bool peerEnds;  // the peer ends its side after sending
  };
  const Case cases[] = {
      {"malformed chunked", "Transfer-Encoding: chunked\r\n\r\nzz\r\na=1\r\n0\r\n\r\n", false},
      {"ends before its length", "Content-Length: 100\r\n\r\na=1&b=2", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(server_.port());
    ASSERT_TRUE(client.send("POST /?a=1&b=2 HTTP/1.1\r\nHost: h\r\n" + std::string(formType) +
                            c.framingAndBody));
    if (c.peerEnds) client.shutdownWrite();
    std::optional<Response> response = client.read();
    ASSERT_TRUE(response) << client.pending();
    EXPECT_EQ(response->status, 200);
    EXPECT_NE(response->body.find("<p class=\"error\">"), std::string::npos) << response->body;
    EXPECT_EQ(response->body.find("<table"), std::string::npos);
    std::optional<std::string> rest = client.readToEnd();
    ASSERT_TRUE(rest) << "the connection stayed open";
    EXPECT_EQ(*rest, "");
  }
}

// A body cut short by the peer after the server began waiting for it: the
// page shows the read error and the connection ends, whatever the framing.
TEST_F(FormOverHttpTest, BodyCutShortWhileWaitingShowsTheErrorAndEnds) {
  struct Case {
    const char* name;
    std::string framing;
    std::string firstPart;
  };
  const Case cases[] = {
      {"chunked", "Transfer-Encoding: chunked\r\n", "5\r\na=1&b\r\n9\r\n=2"},
      {"length", "Content-Length: 100\r\n", "a=1&b=2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(server_.port());
    ASSERT_TRUE(client.send("POST / HTTP/1.1\r\nHost: h\r\n" + std::string(formType) + c.framing +
                            "\r\n" + c.firstPart));
    // Let the server run out of bytes and wait before the stream ends.
    EXPECT_TRUE(client.quietFor(std::chrono::milliseconds(100)));
    client.shutdownWrite();
    std::optional<Response> response = client.read();
    ASSERT_TRUE(response) << client.pending();
    EXPECT_NE(response->body.find("<p class=\"error\">unexpected EOF</p>"), std::string::npos)
        << response->body;
    std::optional<std::string> rest = client.readToEnd();
    ASSERT_TRUE(rest) << "the connection stayed open";
    EXPECT_EQ(*rest, "");
  }
}

// A body that arrives after the server began waiting for it is read into
// the buffer the head stood in: the query is still the head's own when the
// page reads it, after the body.
TEST_F(FormOverHttpTest, TheQueryOutlivesTheBytesItCameIn) {
  Client client(server_.port());
  ASSERT_TRUE(client.send("POST /?b=9&c=%41 HTTP/1.1\r\nHost: h\r\n" + std::string(formType) +
                          "Transfer-Encoding: chunked\r\n\r\n4\r\na=1&\r\n"));
  EXPECT_TRUE(client.quietFor(std::chrono::milliseconds(100)));
  const std::string pad = "p=" + std::string(60'000, 'x');
  char size[16];
  std::snprintf(size, sizeof size, "%zx", pad.size());
  ASSERT_TRUE(client.send(std::string(size) + "\r\n" + pad + "\r\n0\r\n\r\n"));
  std::optional<Response> response = client.read();
  ASSERT_TRUE(response) << client.pending();
  EXPECT_NE(response->body.find(operandRows("1.000000", "9.000000")), std::string::npos)
      << response->body.substr(0, 2000);
}

// The escapes of a body are checked as its pieces arrive: an escape whose
// digits come in later pieces is judged by them, good or bad.
TEST_F(FormOverHttpTest, AnEscapeSplitBetweenPiecesOfABodyIsJudgedWhole) {
  const std::string pad = "&p=" + std::string(300'000, 'x');
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::string expected;
  };
  const Case cases[] = {
      {"good", {"a=%4", "1" + pad}, "<p class=\"error\">&#39;A&#39; ошибка</p>"},
      {"goodAtTheEnd", {"a=1&b=2" + pad + "&c=%", "4", "1"}, operandRows("1.000000", "2.000000")},
      {"bad", {"a=%4", "g" + pad}, "<p class=\"error\">invalid URL escape &#34;%4g&#34;</p>"},
      {"badAtTheEnd",
       {"a=1&b=2" + pad + "&c=%", "4", ":"},
       "<p class=\"error\">invalid URL escape &#34;%4:&#34;</p>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t length = 0;
    for (const std::string& piece : c.pieces) length += piece.size();
    Client client(server_.port());
    ASSERT_TRUE(client.send("POST / HTTP/1.1\r\nHost: h\r\n" + std::string(formType) +
                            "Content-Length: " + std::to_string(length) + "\r\n\r\n"));
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
      if (i > 0) {
        EXPECT_TRUE(client.quietFor(std::chrono::milliseconds(50)));
      }
      ASSERT_TRUE(client.send(c.pieces[i]));
    }
    std::optional<Response> response = client.read();
    ASSERT_TRUE(response) << client.pending();
    EXPECT_NE(response->body.find(c.expected), std::string::npos) << response->body.substr(0, 2000);
  }
}

TEST_F(FormOverHttpTest, APageThatOutgrowsALengthWhileWrittenComesWhole) {
  // The form goes out first and the table makes the page longer than a body
  // framed with a length: the page is sent chunked, every byte in its place,
  // and the connection serves the next request.
  const double a = 1e308;
  const double b = -1e307;
  const calc::ResultTable table =
      calc::formatSolutions({a, b}, a + b, a - b, a * b, a / b, std::string_view{});
  Client client(server_.port());
  ASSERT_TRUE(client.send("GET /?a=1e308&b=-1e307 HTTP/1.1\r\nHost: h\r\n\r\n"));
  std::optional<Response> page = client.read();
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->chunked);
  EXPECT_GT(page->body.size(), 2048u);
  EXPECT_EQ(page->body.size(), barePageBytes + table.text().size());
  EXPECT_NE(page->body.find(table.text()), std::string::npos);
  EXPECT_TRUE(page->body.ends_with("</table></body></html>"));
  EXPECT_EQ(pageFor(client, "GET / HTTP/1.1\r\nHost: h\r\n\r\n").size(), barePageBytes);
}

TEST_F(FormOverHttpTest, BodySizeLimitIsInclusive) {
  // "a=3&b=4&p=" and padding up to the size.
  auto body = [](std::size_t size) {
    std::string text = "a=3&b=4&p=";
    text.resize(size, 'p');
    return text;
  };
  Client client(server_.port());
  std::string page = pageFor(client, withBody("POST", "/", formType, body(formLimit)));
  EXPECT_NE(page.find(operandRows("3.000000", "4.000000")), std::string::npos);

  page = pageFor(client, withBody("POST", "/?a=1&b=1", formType, body(formLimit + 1)));
  EXPECT_NE(page.find("<p class=\"error\">http: POST too large</p>"), std::string::npos);
  EXPECT_EQ(page.find("<table"), std::string::npos);
}

}  // namespace
