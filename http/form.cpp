#include "http/form.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "http/media_type.hpp"

namespace http {

namespace {

constexpr std::string_view postTooLarge = "http: POST too large";
constexpr std::string_view escapeErrorPrefix = "invalid URL escape ";
constexpr std::string_view urlEncoded = "application/x-www-form-urlencoded";
constexpr std::string_view defaultContentType = "application/octet-stream";

// Value of each hexadecimal digit byte, or -1 for every other byte.
constexpr std::array<std::int8_t, 256> hexDigits = [] {
  std::array<std::int8_t, 256> table{};
  table.fill(-1);
  for (int i = 0; i < 10; ++i) table['0' + i] = static_cast<std::int8_t>(i);
  for (int i = 0; i < 6; ++i) {
    table['a' + i] = static_cast<std::int8_t>(10 + i);
    table['A' + i] = static_cast<std::int8_t>(10 + i);
  }
  return table;
}();

constexpr int hexValue(char c) {
  return hexDigits[static_cast<unsigned char>(c)];
}

constexpr char lowerHex[] = "0123456789abcdef";

// Code points from U+0080 to U+07FF that are not printable (controls, format
// characters, non-space separators, unassigned). A bad escape's text is at
// most three bytes starting with "%", so no longer UTF-8 sequence can reach
// the quoting; the list is complete for this range.
struct CodeRange {
  char32_t first;
  char32_t last;
};
constexpr CodeRange nonPrintable[] = {
    {0x0080, 0x00a0}, {0x00ad, 0x00ad}, {0x0378, 0x0379}, {0x0380, 0x0383}, {0x038b, 0x038b},
    {0x038d, 0x038d}, {0x03a2, 0x03a2}, {0x0530, 0x0530}, {0x0557, 0x0558}, {0x058b, 0x058c},
    {0x0590, 0x0590}, {0x05c8, 0x05cf}, {0x05eb, 0x05ee}, {0x05f5, 0x0605}, {0x061c, 0x061c},
    {0x06dd, 0x06dd}, {0x070e, 0x070f}, {0x074b, 0x074c}, {0x07b2, 0x07bf}, {0x07fb, 0x07fc},
};

bool isPrintable(char32_t c) {
  if (c < 0x80) return c >= 0x20 && c != 0x7f;
  for (const CodeRange& range : nonPrintable) {
    if (c < range.first) return true;
    if (c <= range.last) return false;
  }
  return true;
}

// Length of the valid UTF-8 sequence at the front of `s` and its code point,
// or 0 when `s` does not begin with one. Only one- and two-byte sequences
// are recognised; longer ones never fit in a bad escape's text.
std::size_t decodeUtf8(std::string_view s, char32_t& c) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (byte(0) < 0x80) {
    c = byte(0);
    return 1;
  }
  if (byte(0) >= 0xc2 && byte(0) <= 0xdf && s.size() >= 2 && (byte(1) & 0xc0) == 0x80) {
    c = static_cast<char32_t>(((byte(0) & 0x1f) << 6) | (byte(1) & 0x3f));
    return 2;
  }
  return 0;
}

void appendHexByte(std::string& out, const char* prefix, unsigned char b) {
  out += prefix;
  out += lowerHex[b >> 4];
  out += lowerHex[b & 0xf];
}

// "invalid URL escape " and `text` in double quotes, with backslash escapes
// for the quote, the backslash and every byte or character that is not
// printable.
std::string escapeError(std::string_view text) {
  std::string out(escapeErrorPrefix);
  out += '"';
  while (!text.empty()) {
    char32_t c = 0;
    std::size_t n = decodeUtf8(text, c);
    if (n == 0) {
      appendHexByte(out, "\\x", static_cast<unsigned char>(text.front()));
      text.remove_prefix(1);
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (c < 0x20) {
          appendHexByte(out, "\\x", static_cast<unsigned char>(c));
        } else if (isPrintable(c)) {
          out.append(text.substr(0, n));
        } else {
          appendHexByte(out, "\\u", static_cast<unsigned char>(c >> 8));
          out += lowerHex[(c >> 4) & 0xf];
          out += lowerHex[c & 0xf];
        }
    }
    text.remove_prefix(n);
  }
  out += '"';
  return out;
}

// Percent-decodes `raw` ("+" is a space, "%XX" a byte) into `out`. At a "%"
// without two hexadecimal digits it stops, sets `bad` to the "%" and at most
// two bytes after it, and returns false.
bool unescape(std::string_view raw, std::string& out, std::string_view& bad) {
  const char* src = raw.data();
  const char* const end = src + raw.size();
  // Most names and values hold no escape and are copied as they stand.
  while (src < end && *src != '%' && *src != '+') ++src;
  if (src == end) {
    out.assign(raw);
    return true;
  }
  out.resize(raw.size());
  char* dst = std::copy(raw.data(), src, out.data());
  while (src < end) {
    char c = *src;
    if (c == '%') {
      int high = end - src > 2 ? hexValue(src[1]) : -1;
      int low = end - src > 2 ? hexValue(src[2]) : -1;
      if ((high | low) < 0) {
        bad = raw.substr(static_cast<std::size_t>(src - raw.data()), 3);
        return false;
      }
      *dst++ = static_cast<char>((high << 4) | low);
      src += 3;
    } else {
      *dst++ = c == '+' ? ' ' : c;
      ++src;
    }
  }
  out.resize(static_cast<std::size_t>(dst - out.data()));
  return true;
}

// The offset of the first "%" in `raw` that is not followed by two
// hexadecimal digits, or npos. Sixteen bytes at a time where SSE2 is there.
std::size_t findBadEscape(std::string_view raw) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i percent = _mm_set1_epi8('%');
  auto hexMask = [](__m128i v) {
    __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('0' - 1)),
                                  _mm_cmplt_epi8(v, _mm_set1_epi8('9' + 1)));
    __m128i lower = _mm_or_si128(v, _mm_set1_epi8(0x20));
    __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(lower, _mm_set1_epi8('a' - 1)),
                                   _mm_cmplt_epi8(lower, _mm_set1_epi8('f' + 1)));
    return _mm_movemask_epi8(_mm_or_si128(digit, letter));
  };
  // Each block needs the two bytes after it for the escapes it starts.
  for (; i + 18 <= raw.size(); i += 16) {
    const char* p = raw.data() + i;
    int starts = _mm_movemask_epi8(
        _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), percent));
    if (starts == 0) continue;
    int first = hexMask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1)));
    int second = hexMask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2)));
    int bad = starts & ~(first & second);
    if (bad != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(bad)));
  }
#endif
  for (; i < raw.size(); ++i) {
    if (raw[i] != '%') continue;
    if (raw.size() - i < 3 || hexValue(raw[i + 1]) < 0 || hexValue(raw[i + 2]) < 0) return i;
    i += 2;
  }
  return std::string_view::npos;
}

bool readsBodyMethod(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

std::string_view contentTypeOf(const Request& request) {
  std::string_view value = request.header("Content-Type");
  return value.empty() ? defaultContentType : value;
}

// The body's part of parseForm: its values go into request.form; returns the
// error, if any.
std::string decodeBody(Request& request) {
  MediaType mediaType = parseMediaType(contentTypeOf(request));
  if (!mediaType.error.empty()) return std::string(mediaType.error);
  if (mediaType.type != urlEncoded) return {};
  if (!request.bodyError.empty()) return request.bodyError;
  if (request.body.size() > maxFormBodyBytes) return std::string(postTooLarge);
  return decodePairsDeferred(request.body, request.form);
}

}  // namespace

namespace {

std::string decodeAllPairs(std::string_view text, Form& form, bool deferLong) {
  std::string error;
  // The next "&" and ";" at or after the current piece, each searched for
  // again only once passed, so that the scan stays linear.
  std::size_t nextAmp = 0;
  std::size_t nextSemi = 0;
  auto after = [&](std::size_t& next, char separator, std::size_t from) {
    if (next != std::string_view::npos && next < from) next = text.find(separator, from);
    return next;
  };
  nextAmp = text.find('&');
  nextSemi = text.find(';');
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = std::min(after(nextAmp, '&', start), after(nextSemi, ';', start));
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text.substr(start, end - start);
    start = end + 1;
    if (piece.empty()) continue;

    std::size_t equals = piece.find('=');
    std::string_view rawName = piece.substr(0, equals);
    std::string_view rawValue =
        equals == std::string_view::npos ? std::string_view{} : piece.substr(equals + 1);
    std::string_view bad;
    Form::Field& field = form.open();
    bool good = unescape(rawName, field.name, bad);
    if (good && deferLong && rawValue.size() > deferredValueBytes) {
      std::size_t at = findBadEscape(rawValue);
      if (at == std::string_view::npos) {
        field.encoded = rawValue;
        field.pending = true;
      } else {
        bad = rawValue.substr(at, 3);
        good = false;
      }
    } else if (good) {
      good = unescape(rawValue, field.value, bad);
    }
    if (!good) {
      form.dropLast();
      if (error.empty()) error = escapeError(bad);
    }
  }
  return error;
}

}  // namespace

std::string decodePairs(std::string_view text, Form& form) {
  return decodeAllPairs(text, form, false);
}

std::string decodePairsDeferred(std::string_view text, Form& form) {
  return decodeAllPairs(text, form, true);
}

void decodeEscaped(std::string_view encoded, std::string& out) {
  std::string_view unused;
  unescape(encoded, out, unused);
}

bool formReadsBody(const Request& request) {
  if (!readsBodyMethod(request.method)) return false;
  MediaType mediaType = parseMediaType(contentTypeOf(request));
  return mediaType.error.empty() && mediaType.type == urlEncoded;
}

const std::string& parseForm(Request& request) {
  if (request.formParsed) return request.formError;
  request.formParsed = true;
  std::string error;
  if (readsBodyMethod(request.method)) error = decodeBody(request);
  std::string queryError = decodePairs(request.query, request.form);
  if (error.empty()) error = std::move(queryError);
  request.formError = std::move(error);
  return request.formError;
}

}  // namespace http
