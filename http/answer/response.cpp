// SPDX-License-Identifier: Apache-2.0
// The answer writer: status lines, the framing of a body (Content-Length,
// chunked or close), the server's plain answers, sniffing and the Date.
#include "http/answer/response.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "http/head/message.hpp"

namespace http {

namespace {

// The status line of each status; the switch lists them all, so that a new
// one cannot go out without its line.
std::string_view statusLine(Status status) {
  switch (status) {
    case Status::ok:
      return "HTTP/1.1 200 OK\r\n";
    case Status::movedPermanently:
      return "HTTP/1.1 301 Moved Permanently\r\n";
    case Status::badRequest:
      return "HTTP/1.1 400 Bad Request\r\n";
    case Status::notFound:
      return "HTTP/1.1 404 Not Found\r\n";
    case Status::expectationFailed:
      return "HTTP/1.1 417 Expectation Failed\r\n";
    case Status::headerFieldsTooLarge:
      return "HTTP/1.1 431 Request Header Fields Too Large\r\n";
    case Status::serviceUnavailable:
      return "HTTP/1.1 503 Service Unavailable\r\n";
  }
  std::abort();  // not a Status
}

// "400 Bad Request" of "HTTP/1.1 400 Bad Request\r\n".
std::string_view statusText(Status status) {
  std::string_view line = statusLine(status);
  constexpr std::size_t versionBytes = 9;  // "HTTP/1.1 "
  return line.substr(versionBytes, line.size() - versionBytes - 2);
}

// A head's scratch room that grew beyond this (for long extra fields) is
// given back after the answer.
constexpr std::size_t maxScratchBytes = 64 * 1024;

// How much of a body the content type is sniffed from.
constexpr std::size_t sniffedPrefixBytes = 512;

constexpr std::string_view connectionClose = "Connection: close\r\n";
constexpr std::string_view connectionKeepAlive = "Connection: keep-alive\r\n";
constexpr std::string_view contentLengthName = "Content-Length: ";
constexpr std::string_view contentTypeName = "Content-Type: ";
constexpr std::string_view dateName = "Date: ";
constexpr std::string_view chunkedCoding = "Transfer-Encoding: chunked\r\n";
// The end of the one chunk and the last chunk.
constexpr std::string_view lastChunk = "\r\n0\r\n\r\n";

bool bodyAllowed(Status status) {
  const int code = static_cast<int>(status);
  return code >= 200 && code != 204 && code != 304;
}

bool startsWithIgnoreCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equalsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

}  // namespace

std::string_view sniffContentType(std::string_view body) {
  body = body.substr(0, sniffedPrefixBytes);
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
  for (std::string_view tag : htmlTags) {
    // Pages usually spell the tag as listed: the exact match is the cheap check.
    if ((rest.starts_with(tag) || startsWithIgnoreCase(rest, tag)) && rest.size() > tag.size() &&
        (rest[tag.size()] == ' ' || rest[tag.size()] == '>' || tag == "<!--")) {
      return "text/html; charset=utf-8";
    }
  }
  for (unsigned char c : body) {
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

namespace {

// The date of this second as an HTTP date, and the second it names.
struct DateNow {
  std::string_view text;
  std::time_t second = 0;
};

DateNow dateNow() {
  // The date text of the last second it was made for, kept per thread.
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
  return {{cache.text, cache.size}, now};
}

}  // namespace

std::string_view httpDate() {
  return dateNow().text;
}

namespace {

// How one answer's body is delimited, and whether it is sent at all.
struct BodyFraming {
  bool close = false;        // the connection closes after the answer
  bool lengthKnown = false;  // a Content-Length is sent
  bool chunked = false;      // the body is sent as one chunk and the last
  bool sendBody = false;     // the body's bytes go out
};

BodyFraming bodyFraming(const ResponseHead& head, std::string_view body) {
  BodyFraming f;
  f.close = head.close || framingCloses(head, body.size());
  const bool allowed = bodyAllowed(head.status);
  if (allowed && body.size() <= bodyHoldBytes) {
    // A HEAD handler that wrote nothing says nothing about the length.
    f.lengthKnown = !(head.headRequest && body.empty());
  } else if (allowed && !head.headRequest && head.http11) {
    f.chunked = true;
  }
  f.sendBody = allowed && !head.headRequest;
  return f;
}

// Room for the digits of a length, in decimal or hexadecimal.
constexpr std::size_t numberRoom = 24;

// The most bytes writeHead writes for these pieces.
std::size_t headRoom(std::string_view status, std::string_view contentType, std::string_view date,
                     std::string_view extraHeaders) {
  return status.size() + connectionKeepAlive.size() + contentLengthName.size() + numberRoom +
         contentTypeName.size() + contentType.size() + dateName.size() + date.size() +
         extraHeaders.size() + chunkedCoding.size() + 6 * 2 /* line ends */ + numberRoom;
}

// Writes the status line and header fields at `p`, which has headRoom bytes
// of room, and, for a chunked body, the size line of its one chunk; returns
// the end.
char* writeHead(char* p, const ResponseHead& head, const BodyFraming& f, std::size_t bodySize,
                std::string_view status, std::string_view contentType, std::string_view date) {
  auto put = [&p](std::string_view piece) { p = std::copy(piece.begin(), piece.end(), p); };
  put(status);
  if (f.close) {
    put(connectionClose);
  } else if (head.keepAlive10) {
    put(connectionKeepAlive);
  }
  if (f.lengthKnown) {
    put(contentLengthName);
    p = std::to_chars(p, p + numberRoom, bodySize).ptr;
    put("\r\n");
  }
  if (!contentType.empty()) {
    put(contentTypeName);
    put(contentType);
    put("\r\n");
  }
  put(dateName);
  put(date);
  put("\r\n");
  put(head.extraHeaders);
  if (f.chunked) put(chunkedCoding);
  put("\r\n");
  if (f.sendBody && f.chunked) {
    p = std::to_chars(p, p + numberRoom, bodySize, 16).ptr;
    put("\r\n");
  }
  return p;
}

// The last head written on a thread without extra fields, and what it was
// written from. Answers mostly repeat the one before byte for byte (the same
// page, length and second), and copying the head whole costs a fraction of
// writing it piece by piece.
class LastHead {
 public:
  // The head of these pieces, or empty when it is not the one kept.
  std::string_view find(const ResponseHead& head, const BodyFraming& f, std::size_t bodySize,
                        std::string_view contentType, std::time_t second) const {
    if (bytes_.empty() || bodySize != bodySize_ || second != second_ || head.status != status_ ||
        flags(head, f) != flags_ || !head.extraHeaders.empty() || contentType != contentType_) {
      return {};
    }
    return bytes_;
  }

  // The length of the head kept; 0 when none is.
  std::size_t size() const { return bytes_.size(); }

  // Keeps `bytes`, the head of these pieces, unless it has extra fields or a
  // content type longer than any of ours.
  void keep(std::string_view bytes, const ResponseHead& head, const BodyFraming& f,
            std::size_t bodySize, std::string_view contentType, std::time_t second) {
    bytes_.clear();
    if (!head.extraHeaders.empty() || contentType.size() > maxContentTypeBytes) return;
    status_ = head.status;
    flags_ = flags(head, f);
    bodySize_ = bodySize;
    contentType_.assign(contentType);
    second_ = second;
    bytes_.assign(bytes);
  }

 private:
  static constexpr std::size_t maxContentTypeBytes = 64;

  static unsigned flags(const ResponseHead& head, const BodyFraming& f) {
    return unsigned{f.close} | unsigned{f.lengthKnown} << 1 | unsigned{f.chunked} << 2 |
           unsigned{f.sendBody} << 3 | unsigned{head.keepAlive10} << 4;
  }

  Status status_ = Status::ok;
  unsigned flags_ = 0;
  std::size_t bodySize_ = 0;
  std::string contentType_;
  std::time_t second_ = 0;  // of the head's Date
  std::string bytes_;       // empty: nothing kept
};

// The last head kept on this thread.
LastHead& lastHead() {
  thread_local LastHead last;
  return last;
}

// The per-thread room a head not kept is written in. It keeps its size, so
// that no answer pays for clearing it, unless a long head made it larger
// than maxScratchBytes: that memory goes once the head is copied.
std::string& scratch() {
  thread_local std::string room;
  return room;
}

void shrinkScratch() {
  std::string& room = scratch();
  if (room.size() > maxScratchBytes) {
    room.clear();
    room.shrink_to_fit();
  }
}

// The head of the response for `body`, framed as `f` says: the head kept
// from the last answer when it is the same, else written apart. It stays
// valid until the next head is made on this thread, or shrinkScratch.
std::string_view headFor(const ResponseHead& head, const BodyFraming& f, std::string_view body) {
  std::string_view contentType = head.contentType;
  if (contentType.empty() && bodyAllowed(head.status) && !body.empty()) {
    contentType = sniffContentType(body);
  }
  const DateNow date = dateNow();
  LastHead& last = lastHead();
  std::string_view written = last.find(head, f, body.size(), contentType, date.second);
  if (!written.empty()) return written;
  // A head not kept is written in place over room for its longest form,
  // which costs less than a string append per piece.
  const std::string_view status = statusLine(head.status);
  const std::size_t room = headRoom(status, contentType, date.text, head.extraHeaders);
  std::string& space = scratch();
  if (space.size() < room) space.resize(room);
  char* const start = space.data();
  written = {start,
             static_cast<std::size_t>(
                 writeHead(start, head, f, body.size(), status, contentType, date.text) - start)};
  last.keep(written, head, f, body.size(), contentType, date.second);
  return written;
}

// Frames the response for `body` into `out`: the head, and with `withBody`
// the body and its end as well.
FramedHead frame(std::string& out, const ResponseHead& head, std::string_view body, bool withBody) {
  const BodyFraming f = bodyFraming(head, body);
  const FramedHead framed{f.close, f.sendBody,
                          f.sendBody && f.chunked ? lastChunk : std::string_view{}};
  const std::size_t bodyBytes = withBody && f.sendBody ? body.size() + framed.end.size() : 0;
  const std::string_view written = headFor(head, f, body);
  out.reserve(out.size() + written.size() + bodyBytes);
  out.append(written);
  shrinkScratch();
  if (withBody && f.sendBody) out.append(body).append(framed.end);
  return framed;
}

}  // namespace

bool framingCloses(const ResponseHead& head, std::size_t bodySize) {
  return bodyAllowed(head.status) && !head.headRequest && !head.http11 && bodySize > bodyHoldBytes;
}

bool appendResponse(std::string& out, const ResponseHead& head, std::string_view body) {
  return frame(out, head, body, true).close;
}

FramedHead appendResponseHead(std::string& out, const ResponseHead& head, std::string_view body) {
  return frame(out, head, body, false);
}

bool frameInPlace(std::string& out, std::size_t headAt, std::size_t bodyAt,
                  const ResponseHead& head) {
  const std::string_view body(out.data() + bodyAt, out.size() - bodyAt);
  const BodyFraming f = bodyFraming(head, body);
  // Made apart from `out`, so that it stays put while the body moves.
  const std::string_view written = headFor(head, f, body);
  const std::size_t bodySize = f.sendBody ? body.size() : 0;
  const std::size_t room = bodyAt - headAt;
  if (written.size() > room) out.resize(out.size() + (written.size() - room));
  if (written.size() != room) {
    std::memmove(out.data() + headAt + written.size(), out.data() + bodyAt, bodySize);
  }
  std::memcpy(out.data() + headAt, written.data(), written.size());
  shrinkScratch();
  out.resize(headAt + written.size() + bodySize);
  if (f.sendBody && f.chunked) out.append(lastChunk);
  return f.close;
}

std::size_t likelyHeadBytes() {
  return lastHead().size();
}

void appendPlainAnswer(std::string& out, Status status, std::string_view reason) {
  constexpr std::string_view fields = "Content-Type: text/plain\r\nConnection: close\r\n\r\n";
  out.append(statusLine(status)).append(fields).append(statusText(status));
  if (!reason.empty()) out.append(": ").append(reason);
}

}  // namespace http
