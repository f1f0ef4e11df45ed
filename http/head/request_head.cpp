// SPDX-License-Identifier: Apache-2.0
// The request head parser: the search for the head's end, the request line
// and target, the header fields and the facts taken from them in one pass.
#include "http/head/request_head.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "http/text/byte_class.hpp"
#include "http/text/percent_decode.hpp"

namespace http {

namespace {

// True when every byte of a header value is allowed: the common case is
// checked eight bytes at a time, and only a word holding a control byte or DEL
// (HTAB among them) is looked at byte by byte.
bool validFieldValue(std::string_view value) {
  constexpr std::uint64_t ones = 0x0101010101010101;
  constexpr std::uint64_t highs = 0x8080808080808080;
  const char* p = value.data();
  std::size_t n = value.size();
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    const std::uint64_t below20 = (word - ones * 0x20) & ~word & highs;
    const std::uint64_t del = word ^ (ones * 0x7F);
    const std::uint64_t isDel = (del - ones) & ~del & highs;
    if ((below20 | isDel) != 0 && !allFieldText(std::string_view(p, 8))) return false;
  }
  return allFieldText(std::string_view(p, n));
}

// A lower-case header name as words of eight bytes, and in each word the bit
// that tells the letter cases apart wherever the name has a letter: a byte
// with that bit set is the lower-case letter only if it was that letter in
// either case, and the other bytes are compared as they are.
struct FoldedName {
  static constexpr std::size_t maxWords = 3;
  std::size_t size = 0;
  std::array<std::uint64_t, maxWords> words{};
  std::array<std::uint64_t, maxWords> folds{};

  explicit constexpr FoldedName(std::string_view lower) : size(lower.size()) {
    for (std::size_t w = 0; w * 8 < lower.size(); ++w) {
      std::array<char, 8> bytes{};
      std::array<char, 8> fold{};
      for (std::size_t i = 0; i < 8 && w * 8 + i < lower.size(); ++i) {
        bytes[i] = lower[w * 8 + i];
        fold[i] = bytes[i] >= 'a' && bytes[i] <= 'z' ? 0x20 : 0;
      }
      words[w] = std::bit_cast<std::uint64_t>(bytes);
      folds[w] = std::bit_cast<std::uint64_t>(fold);
    }
  }
};

// A header name compared with a lower-case name, without regard to case, a
// word at a time.
template <const FoldedName& lower>
bool nameIs(std::string_view name) {
  static_assert(lower.size <= 8 * FoldedName::maxWords);
  if (name.size() != lower.size) return false;
  for (std::size_t w = 0; w * 8 < lower.size; ++w) {
    std::uint64_t word = 0;
    std::memcpy(&word, name.data() + w * 8, std::min<std::size_t>(8, lower.size - w * 8));
    if ((word | lower.folds[w]) != lower.words[w]) return false;
  }
  return true;
}

constexpr FoldedName contentLengthName("content-length");
constexpr FoldedName connectionName("connection");
constexpr FoldedName contentTypeName("content-type");
constexpr FoldedName expectName("expect");
constexpr FoldedName hostName("host");
constexpr FoldedName transferEncodingName("transfer-encoding");

// What each byte tells the scan of a request target: that no target may hold
// it, or that it is one of the three the parser looks for.
enum : unsigned char { notInTarget = 1, questionMark = 2, hashMark = 4, percentMark = 8 };

constexpr std::array<unsigned char, 256> makeTargetMarks() {
  std::array<unsigned char, 256> marks{};
  for (std::size_t c = 0; c < marks.size(); ++c) {
    unsigned char m = isTargetChar(static_cast<char>(c)) ? 0 : notInTarget;
    if (c == '?') m |= questionMark;
    if (c == '#') m |= hashMark;
    if (c == '%') m |= percentMark;
    marks[c] = m;
  }
  return marks;
}

constexpr std::array<unsigned char, 256> targetMarkTable = makeTargetMarks();

// The marks of all the bytes of a target, ORed four at a time with no early
// exit, as a refused byte is rare.
unsigned targetMarksOf(std::string_view target) {
  const auto* p = reinterpret_cast<const unsigned char*>(target.data());
  std::size_t n = target.size();
  unsigned found = 0;
  for (; n >= 4; p += 4, n -= 4) {
    found |= targetMarkTable[p[0]] | targetMarkTable[p[1]] | targetMarkTable[p[2]] |
             targetMarkTable[p[3]];
  }
  for (; n > 0; ++p, --n) found |= targetMarkTable[*p];
  return found;
}

std::string_view trimOws(std::string_view s) {
  while (!s.empty() && isWhiteSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isWhiteSpace(s.back())) s.remove_suffix(1);
  return s;
}

// What the scan of a request target found: where its first "?" is, and
// whether it holds a "#" or a "%" at all.
struct TargetMarks {
  std::size_t question = std::string_view::npos;
  bool hash = false;
  bool percent = false;
};

// Splits the request target into its parts; false when it has none of the forms.
bool splitTarget(RequestHead& head, const TargetMarks& marks) {
  std::string_view target = head.target;
  if (marks.hash) return false;

  if (target == "*") return true;  // the asterisk form: every part empty

  std::string_view rest;
  std::size_t question;
  if (target.front() == '/') {
    // The origin form: the whole target is the path and query.
    rest = target;
    question = marks.question;
  } else if (head.method == "CONNECT") {
    // authority-form: a host and a port, nothing else.
    if (target.find_first_of("/?") != std::string_view::npos) return false;
    head.authority = target;
    return true;
  } else {
    // absolute-form: scheme "://" authority [path] ["?" query]
    std::size_t colon = target.find("://");
    if (colon == std::string_view::npos || colon == 0) return false;
    std::string_view scheme = target.substr(0, colon);
    const char first = scheme.front();
    if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z'))) return false;
    if (!allSchemeChars(scheme)) return false;
    head.scheme = scheme;
    std::string_view afterScheme = target.substr(colon + 3);
    std::size_t authorityEnd = afterScheme.find_first_of("/?");
    if (authorityEnd == std::string_view::npos) authorityEnd = afterScheme.size();
    head.authority = afterScheme.substr(0, authorityEnd);
    rest = afterScheme.substr(authorityEnd);
    question = rest.find('?');
  }

  if (question != std::string_view::npos) {
    head.hasQuery = true;
    head.query = rest.substr(question + 1);
    head.rawPath = rest.substr(0, question);
  } else {
    head.rawPath = rest;
  }
  return true;
}

// Sets head.path from head.rawPath; false on a malformed %-escape. A "+"
// in a path is itself.
bool decodePath(RequestHead& head, const TargetMarks& marks) {
  const std::string_view raw = head.rawPath;
  if (!marks.percent || raw.find('%') == std::string_view::npos) {
    head.path = raw;
    return true;
  }
  std::string_view bad;
  if (!percentDecode(raw, head.decodedPath, bad, Plus::itself)) return false;
  head.path = head.decodedPath;
  return true;
}

// Reads "method SP target SP HTTP/d.d" into head. The method is passed over
// byte by byte, unless it is GET; the target is found by the space after it,
// and its bytes are looked up once, which also tells whether it holds the
// "?", "#" and "%" that splitting and decoding it look for.
bool parseRequestLine(std::string_view line, RequestHead& head) {
  const char* const begin = line.data();
  const char* const end = begin + line.size();
  const char* p = begin;
  if (line.starts_with("GET ")) {
    p += 3;
  } else {
    while (p < end && *p != ' ') {
      if (!isTokenChar(*p)) return false;
      ++p;
    }
    if (p == end || p == begin) return false;
  }
  head.method = {begin, static_cast<std::size_t>(p - begin)};

  const char* const targetBegin = ++p;
  const void* space = std::memchr(targetBegin, ' ', static_cast<std::size_t>(end - targetBegin));
  if (space == nullptr || space == targetBegin) return false;
  p = static_cast<const char*>(space);
  head.target = {targetBegin, static_cast<std::size_t>(p - targetBegin)};
  const unsigned found = targetMarksOf(head.target);
  if ((found & notInTarget) != 0) return false;
  TargetMarks marks;
  if ((found & questionMark) != 0) marks.question = head.target.find('?');
  marks.hash = (found & hashMark) != 0;
  marks.percent = (found & percentMark) != 0;
  const std::size_t sp2 = static_cast<std::size_t>(p - begin);

  std::string_view version = line.substr(sp2 + 1);
  if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || version[6] != '.') return false;
  if (version[5] != '1' || (version[7] != '0' && version[7] != '1')) return false;
  head.versionMajor = 1;
  head.versionMinor = version[7] - '0';

  return splitTarget(head, marks) && decodePath(head, marks);
}

void resetHead(RequestHead& head) {
  head.method = {};
  head.target = {};
  head.versionMajor = 1;
  head.versionMinor = 1;
  head.headers.clear();
  head.scheme = {};
  head.authority = {};
  head.rawPath = {};
  head.path = {};
  head.query = {};
  head.hasQuery = false;
  head.decodedPath.clear();
  head.facts = HeadFacts{};
}

// The host part of a Host value: a reg-name, an IPv4 address or an IP literal.
bool validHost(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return false;
    for (char c : host.substr(1, host.size() - 2)) {
      if (!isHostChar(c) && c != ':') return false;
    }
    return true;
  }
  return allHostChars(host);
}

// A Host value as "host [":" port]"; an empty value is allowed.
bool validHostValue(std::string_view value) {
  std::size_t portColon;
  if (!value.empty() && value.front() == '[') {
    std::size_t close = value.find(']');
    if (close == std::string_view::npos) return false;
    portColon = close + 1;
    if (portColon < value.size() && value[portColon] != ':') return false;
  } else {
    portColon = value.find(':');
  }
  if (portColon >= value.size()) return validHost(value);
  for (char c : value.substr(portColon + 1)) {
    if (c < '0' || c > '9') return false;
  }
  return validHost(value.substr(0, portColon));
}

}  // namespace

std::size_t findHeadEnd(std::string_view bytes, HeadSearch& search) {
  const char* const begin = bytes.data();
  const char* const end = begin + bytes.size();
  const char* p = begin + std::min(search.next, bytes.size());
  while (p < end) {
    const void* found = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
    if (found == nullptr) break;
    const char* lf = static_cast<const char*>(found);
    // A line feed followed by an empty line: "\n\n" or "\n\r\n". One whose
    // next bytes have not come yet is looked at again with them.
    if (lf + 1 == end || (lf[1] == '\r' && lf + 2 == end)) {
      search.next = static_cast<std::size_t>(lf - begin);
      return std::string_view::npos;
    }
    if (search.lineFeeds++ == 0) search.firstLineFeed = static_cast<std::size_t>(lf - begin);
    if (lf[1] == '\n' || (lf[1] == '\r' && lf[2] == '\n')) {
      ++search.lineFeeds;
      search.next = static_cast<std::size_t>(lf + (lf[1] == '\n' ? 2 : 3) - begin);
      return search.next;
    }
    p = lf + 1;
  }
  search.next = bytes.size();
  return std::string_view::npos;
}

std::size_t findHeadEnd(std::string_view bytes, std::size_t from) {
  HeadSearch search;
  search.next = from;
  return findHeadEnd(bytes, search);
}

HeadResult parseRequestHead(std::string_view bytes, RequestHead& head) {
  HeadSearch unused;
  return parseRequestHead(bytes, head, unused);
}

HeadResult parseRequestHead(std::string_view bytes, RequestHead& head, HeadSearch& search) {
  resetHead(head);
  const char* const begin = bytes.data();
  std::size_t pos = 0;
  bool firstLine = true;
  // The line feeds of the lines passed, as the search counts them.
  HeadSearch passed;
  // A bad line's line feed is where the search for the head's end goes on.
  auto bad = [&](std::size_t lf) {
    search = passed;
    search.next = lf;
    return HeadResult{HeadStatus::bad, 0};
  };
  while (true) {
    const void* found = std::memchr(begin + pos, '\n', bytes.size() - pos);
    if (found == nullptr) {
      // No line feed after the last one: the search goes on behind these
      // bytes, or at that line feed when a blank line after it may not have
      // come whole.
      search = passed;
      search.next = bytes.size();
      const std::size_t rest = bytes.size() - pos;
      if (pos > 0 && (rest == 0 || (rest == 1 && bytes[pos] == '\r'))) {
        search.next = pos - 1;
        if (--search.lineFeeds == 0) search.firstLineFeed = std::string_view::npos;
      }
      return {HeadStatus::incomplete, 0};
    }
    const std::size_t lf = static_cast<std::size_t>(static_cast<const char*>(found) - begin);
    std::string_view line = bytes.substr(pos, lf - pos);
    pos = lf + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    if (firstLine) {
      // A carriage return inside the request line fails it anyway: no byte
      // of a method, a target or a version may be one.
      if (!parseRequestLine(line, head)) return bad(lf);
      firstLine = false;
      passed.lineFeeds = 1;
      passed.firstLineFeed = lf;
      continue;
    }
    if (line.empty()) {
      collectFacts(head);
      return {HeadStatus::complete, pos};
    }
    if (std::memchr(line.data(), '\r', line.size()) != nullptr) return bad(lf);
    if (isWhiteSpace(line.front())) return bad(lf);  // obs-fold
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return bad(lf);
    head.headers.push_back(Header{line.substr(0, colon), trimOws(line.substr(colon + 1))});
    ++passed.lineFeeds;
  }
}

namespace {

// A Content-Length value: one length, or a list of equal ones. False when it
// is not that, or differs from `length` already seen.
bool readLength(std::string_view list, bool& have, std::uint64_t& length) {
  constexpr std::size_t maxLengthDigits = 20;
  while (true) {
    std::size_t comma = list.find(',');
    std::string_view item = trimOws(list.substr(0, comma));
    if (item.empty() || item.size() > maxLengthDigits) return false;
    std::uint64_t value = 0;
    for (char c : item) {
      if (c < '0' || c > '9') return false;
      const auto digit = static_cast<std::uint64_t>(c - '0');
      if (value > (UINT64_MAX - digit) / 10) return false;
      value = value * 10 + digit;
    }
    if (have && value != length) return false;
    have = true;
    length = value;
    if (comma == std::string_view::npos) return true;
    list.remove_prefix(comma + 1);
  }
}

// What the pass over the header fields gathers beyond the facts themselves:
// what decides the framing, the Host fields, and the first bad byte's text.
struct FieldTally {
  bool lengthOk = true;
  bool haveLength = false;
  bool sawCoding = false;
  int codings = 0;
  bool onlyChunked = true;
  const Header* host = nullptr;
  int hosts = 0;
  std::string_view charRefusal;
};

// Counts the codings of a Transfer-Encoding value, and whether each is "chunked".
void tallyCodings(std::string_view list, FieldTally& tally) {
  tally.sawCoding = true;
  while (true) {
    std::size_t comma = list.find(',');
    std::string_view item = trimOws(list.substr(0, comma));
    if (!item.empty()) {
      ++tally.codings;
      if (!equalsIgnoreCase(item, "chunked")) tally.onlyChunked = false;
    }
    if (comma == std::string_view::npos) return;
    list.remove_prefix(comma + 1);
  }
}

// Takes what one header field says into `facts` and `tally`.
void tallyField(const Header& h, HeadFacts& facts, FieldTally& tally) {
  if (tally.charRefusal.empty()) {
    if (!allTokenChars(h.name)) {
      tally.charRefusal = "invalid header name";
    } else if (!validFieldValue(h.value)) {
      tally.charRefusal = "invalid header value";
    }
  }
  if (h.name.empty()) return;
  switch (asciiLower(h.name.front())) {
    case 'c':
      if (nameIs<contentLengthName>(h.name)) {
        if (tally.lengthOk) {
          tally.lengthOk = readLength(h.value, tally.haveLength, facts.framing.length);
        }
      } else if (nameIs<connectionName>(h.name)) {
        if (headerHasToken(h.value, "close")) facts.closeToken = true;
        if (headerHasToken(h.value, "keep-alive")) facts.keepAliveToken = true;
      } else if (nameIs<contentTypeName>(h.name)) {
        if (!facts.contentType) facts.contentType = &h;
      }
      break;
    case 'e':
      if (!facts.expect && nameIs<expectName>(h.name)) facts.expect = &h;
      break;
    case 'h':
      if (nameIs<hostName>(h.name) && tally.hosts++ == 0) tally.host = &h;
      break;
    case 't':
      if (nameIs<transferEncodingName>(h.name)) tallyCodings(h.value, tally);
      break;
    default:
      break;
  }
}

// The one coding we decode is a single "chunked"; anything else could be
// read two ways by the peers in front of us.
void decideFraming(const FieldTally& tally, bool http11, Framing& framing) {
  if (!tally.lengthOk) {
    framing = Framing{false};
  } else if (tally.sawCoding) {
    if (tally.haveLength || !http11 || tally.codings != 1 || !tally.onlyChunked) {
      framing = Framing{false};
    } else {
      framing.kind = BodyKind::chunked;
    }
  } else if (tally.haveLength) {
    framing.kind = BodyKind::length;
  }
}

// The reason to refuse the head for its Host fields or its bytes, or empty.
std::string_view refusalOf(const FieldTally& tally, bool http11) {
  if (tally.hosts == 0 && http11) return "missing required Host header";
  if (tally.hosts > 1) return "too many Host headers";
  if (tally.host != nullptr && !validHostValue(tally.host->value)) return "malformed Host header";
  return tally.charRefusal;
}

}  // namespace

void collectFacts(RequestHead& head) {
  HeadFacts facts;
  FieldTally tally;
  for (const Header& h : head.headers) tallyField(h, facts, tally);
  decideFraming(tally, head.atLeast11(), facts.framing);
  facts.refusal = refusalOf(tally, head.atLeast11());
  head.facts = facts;
}

bool headerHasToken(std::string_view value, std::string_view token) {
  while (true) {
    std::size_t comma = value.find(',');
    if (equalsIgnoreCase(trimOws(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

bool expectsContinue(std::string_view expectValue) {
  constexpr std::string_view token = "100-continue";
  auto boundary = [](char c) { return c == ' ' || c == ',' || c == '\t'; };
  for (std::size_t i = 0; i + token.size() <= expectValue.size(); ++i) {
    if (!equalsIgnoreCase(expectValue.substr(i, token.size()), token)) continue;
    const std::size_t after = i + token.size();
    if ((i == 0 || boundary(expectValue[i - 1])) &&
        (after == expectValue.size() || boundary(expectValue[after]))) {
      return true;
    }
  }
  return false;
}

}  // namespace http
