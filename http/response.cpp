/*
 * Turns a status, header settings and body into HTTP/1.x response bytes at the end of a caller's
 * string. appendResponse first settles how the body's end is marked, since that choice decides the
 * Connection, Content-Length and Transfer-Encoding lines written before the body. An unset content
 * type is guessed from the body, and the date comes from a per-thread cache, the only state kept
 * between calls.
 */
#include "http/response.hpp"

#include <charconv>
#include <ctime>

#include "http/request.hpp"

namespace http {

namespace {

std::string_view statusLine(int status) {
  switch (status) {
    case 200:
      return "HTTP/1.1 200 OK\r\n";
    case 301:
      return "HTTP/1.1 301 Moved Permanently\r\n";
    case 400:
      return "HTTP/1.1 400 Bad Request\r\n";
    case 404:
      return "HTTP/1.1 404 Not Found\r\n";
    case 417:
      return "HTTP/1.1 417 Expectation Failed\r\n";
    default:
      return "HTTP/1.1 500 Internal Server Error\r\n";
  }
}

bool bodyAllowed(int status) {
  return status >= 200 && status != 204 && status != 304;
}

bool startsWithIgnoreCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equalsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

void appendDecimal(std::string& out, std::size_t value) {
  // A 64-bit value needs at most 20 decimal digits, so the conversion always fits and ec needs no
  // check.
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, end);
}

void appendHex(std::string& out, std::size_t value) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value, 16);
  out.append(digits, end);
}

}  // namespace

std::string_view sniffContentType(std::string_view body) {
  body = body.substr(0, 512);
  std::size_t skip = 0;
  while (skip < body.size() && (body[skip] == '\t' || body[skip] == '\n' || body[skip] == '\f' ||
                                body[skip] == '\r' || body[skip] == ' ')) {
    ++skip;
  }
  std::string_view rest = body.substr(skip);
  // HTML signatures: the tag name, then a space or ">".
  static constexpr std::string_view htmlTags[] = {
      "<!DOCTYPE HTML", "<HTML", "<HEAD", "<BODY",  "<TABLE",  "<P",     "<A",
      "<DIV",           "<BR",   "<H1",   "<TITLE", "<SCRIPT", "<STYLE", "<!--"};
  // The size test keeps rest[tag.size()] in range, so a body that ends right after a tag is not
  // HTML. The following byte tells "<p>" from "<pre>", where 'r' follows "<P"; a comment opener
  // may be followed by anything.
  for (std::string_view tag : htmlTags) {
    // Pages usually spell the tag as listed: the exact match is the cheap check.
    if ((rest.starts_with(tag) || startsWithIgnoreCase(rest, tag)) && rest.size() > tag.size() &&
        (rest[tag.size()] == ' ' || rest[tag.size()] == '>' || tag == "<!--")) {
      return "text/html; charset=utf-8";
    }
  }
  // Unsigned, so that UTF-8 bytes from 0x80 up don't compare as negative and count as binary. Tab,
  // line breaks, form feed and escape (0x1B) pass as text; an empty body does too.
  for (unsigned char c : body) {
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

std::string_view httpDate() {
  struct Cache {
    std::time_t second = -1;
    char text[32];
    std::size_t size = 0;
  };
  thread_local Cache cache;
  std::time_t now = std::time(nullptr);
  if (now != cache.second) {
    std::tm utc{};
    gmtime_r(&now, &utc);
    cache.size = std::strftime(cache.text, sizeof cache.text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    cache.second = now;
  }
  // The view points into this thread's cache, which a call in a later second overwrites, so copy
  // it before then.
  return {cache.text, cache.size};
}

bool appendResponse(std::string& out, const ResponseHead& head, std::string_view body) {
  bool close = head.close;
  bool allowed = bodyAllowed(head.status);
  bool fits = body.size() <= bodyHoldBytes;
  bool chunked = false;
  bool lengthKnown = false;
  if (allowed && fits) {
    // A HEAD handler that wrote nothing says nothing about the length.
    lengthKnown = !(head.headRequest && body.empty());
  } else if (allowed && !head.headRequest) {
    if (head.http11) {
      chunked = true;
    } else {
      close = true;
    }
  }

  out.append(statusLine(head.status));
  if (close) {
    out.append("Connection: close\r\n");
  } else if (head.keepAlive10) {
    out.append("Connection: keep-alive\r\n");
  }
  if (lengthKnown) {
    out.append("Content-Length: ");
    appendDecimal(out, body.size());
    out.append("\r\n");
  }
  if (!head.contentType.empty()) {
    out.append("Content-Type: ").append(head.contentType).append("\r\n");
  } else if (allowed && !body.empty()) {
    out.append("Content-Type: ").append(sniffContentType(body)).append("\r\n");
  }
  out.append("Date: ").append(httpDate()).append("\r\n");
  out.append(head.extraHeaders);
  if (chunked) out.append("Transfer-Encoding: chunked\r\n");
  out.append("\r\n");

  if (allowed && !head.headRequest) {
    if (chunked) {
      // The whole body is one chunk: 3000 bytes go out as "bb8", the body, then the zero chunk.
      // Chunking is chosen only above bodyHoldBytes, so this size is never the zero that would end
      // the body early.
      appendHex(out, body.size());
      out.append("\r\n").append(body).append("\r\n0\r\n\r\n");
    } else {
      out.append(body);
    }
  }
  return close;
}

}  // namespace http
