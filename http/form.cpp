#include "http/form.hpp"

#include "http/request.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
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

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// findBadEscape's blocks, 32 bytes at a time on processors with AVX2, from
// `i` on: the offset of the first bad "%", or npos with `i` past the blocks
// it checked.
__attribute__((target("avx2"))) std::size_t findBadEscapeWide(std::string_view raw,
                                                              std::size_t& i) {
  const __m256i percent = _mm256_set1_epi8('%');
  auto hexMask = [](__m256i v) __attribute__((target("avx2"))) {
    __m256i digit = _mm256_and_si256(_mm256_cmpgt_epi8(v, _mm256_set1_epi8('0' - 1)),
                                     _mm256_cmpgt_epi8(_mm256_set1_epi8('9' + 1), v));
    __m256i lower = _mm256_or_si256(v, _mm256_set1_epi8(0x20));
    __m256i letter = _mm256_and_si256(_mm256_cmpgt_epi8(lower, _mm256_set1_epi8('a' - 1)),
                                      _mm256_cmpgt_epi8(_mm256_set1_epi8('f' + 1), lower));
    return static_cast<unsigned>(_mm256_movemask_epi8(_mm256_or_si256(digit, letter)));
  };
  for (; i + 34 <= raw.size(); i += 32) {
    const char* p = raw.data() + i;
    unsigned starts = static_cast<unsigned>(_mm256_movemask_epi8(
        _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), percent)));
    if (starts == 0) continue;
    unsigned first = hexMask(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1)));
    unsigned second = hexMask(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 2)));
    unsigned bad = starts & ~(first & second);
    if (bad != 0) return i + static_cast<std::size_t>(__builtin_ctz(bad));
  }
  return std::string_view::npos;
}

bool hasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
#endif

// The offset of the first "%" in `raw` that is not followed by two
// hexadecimal digits, or npos. Thirty-two or sixteen bytes at a time where
// the processor can.
std::size_t findBadEscape(std::string_view raw) {
  // Most texts hold no escape at all, which the library's search tells
  // fastest; the checks start at the first "%".
  const void* firstPercent = std::memchr(raw.data(), '%', raw.size());
  if (firstPercent == nullptr) return std::string_view::npos;
  std::size_t i = static_cast<std::size_t>(static_cast<const char*>(firstPercent) - raw.data());
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  if (hasAvx2()) {
    std::size_t bad = findBadEscapeWide(raw, i);
    if (bad != std::string_view::npos) return bad;
  }
#endif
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

// The body's part of parseForm: the body goes into request.form; returns the
// error, if any.
std::string decodeBody(Request& request) {
  MediaType mediaType = parseMediaType(contentTypeOf(request));
  if (!mediaType.error.empty()) return std::string(mediaType.error);
  if (mediaType.type != urlEncoded) return {};
  if (!request.bodyError.empty()) return request.bodyError;
  if (request.body.size() > maxFormBodyBytes) return std::string(postTooLarge);
  return decodePairs(request.body, request.form);
}

// The offset of the first "&" or ";" in `text` at or after `from`, or the
// size of `text`. Byte by byte for the first sixteen, as most pieces are
// short, then sixteen bytes at a time where SSE2 is there.
[[gnu::always_inline]] inline std::size_t findSeparator(std::string_view text, std::size_t from) {
  const char* const data = text.data();
  const std::size_t size = text.size();
  for (std::size_t stop = std::min(size, from + 16); from < stop; ++from) {
    if (data[from] == '&' || data[from] == ';') return from;
  }
#if defined(__SSE2__)
  const __m128i amp = _mm_set1_epi8('&');
  const __m128i semi = _mm_set1_epi8(';');
  for (; from + 16 <= size; from += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + from));
    int found = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, amp), _mm_cmpeq_epi8(v, semi)));
    if (found != 0) {
      return from + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(found)));
    }
  }
#endif
  for (; from < size; ++from) {
    if (data[from] == '&' || data[from] == ';') return from;
  }
  return size;
}

// The text of the bad escape at `at` as the error quotes it: the "%" and at
// most two bytes after it, within its piece and, in a name, before the "=".
std::string_view badEscapeText(std::string_view text, std::size_t at) {
  bool inName = true;
  for (std::size_t i = at; i > 0; --i) {
    char c = text[i - 1];
    if (c == '&' || c == ';') break;
    if (c == '=') {
      inName = false;
      break;
    }
  }
  std::size_t end = std::min(text.size(), at + 3);
  std::size_t length = 1;
  while (at + length < end) {
    char c = text[at + length];
    if (c == '&' || c == ';' || (inName && c == '=')) break;
    ++length;
  }
  return text.substr(at, length);
}

// Matches the name of the piece at `p` against `name` as it decodes. Returns
// where the name ends (at "=", "&", ";" or `end`) when it decodes to `name`,
// or null when it differs or holds a bad escape.
[[gnu::always_inline]] inline const char* matchName(const char* p, const char* end,
                                                    std::string_view name) {
  // Most names differ from `name` in their first byte already.
  if (!name.empty() && *p != name.front() && *p != '%' && *p != '+') return nullptr;
  std::size_t k = 0;
  while (p < end) {
    char c = *p;
    if (c == '=' || c == '&' || c == ';') break;
    if (k == name.size()) return nullptr;
    if (c == '%') {
      int high = end - p > 2 ? hexValue(p[1]) : -1;
      int low = end - p > 2 ? hexValue(p[2]) : -1;
      if ((high | low) < 0) return nullptr;
      c = static_cast<char>((high << 4) | low);
      p += 3;
    } else {
      if (c == '+') c = ' ';
      ++p;
    }
    if (name[k++] != c) return nullptr;
  }
  return k == name.size() ? p : nullptr;
}

// Finds the first piece of `text` named `name` with no bad escape: the
// offset of its name goes into `at`, its raw value into `value`. `firstBad`
// is the offset of the text's first bad escape (npos when none): pieces
// ending before it need no check.
bool findValue(std::string_view text, std::size_t firstBad, std::string_view name, std::size_t& at,
               std::string_view& value) {
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const char* p = begin;
  while (p < end) {
    if (*p == '&' || *p == ';') {
      ++p;
      continue;
    }
    const char* nameEnd = matchName(p, end, name);
    if (nameEnd == nullptr) {
      p = begin + findSeparator(text, static_cast<std::size_t>(p - begin));
      continue;
    }
    const char* valueStart = nameEnd < end && *nameEnd == '=' ? nameEnd + 1 : nameEnd;
    std::size_t from = static_cast<std::size_t>(valueStart - begin);
    std::size_t valueEnd = findSeparator(text, from);
    std::string_view raw = text.substr(from, valueEnd - from);
    if (valueEnd <= firstBad || findBadEscape(raw) == std::string_view::npos) {
      at = static_cast<std::size_t>(p - begin);
      value = raw;
      return true;
    }
    p = begin + valueEnd;
  }
  return false;
}

// Calls visit(name, value) for each piece of `text` whose name and value both
// decode, in order.
template <class Visit>
void forEachField(std::string_view text, Visit visit) {
  std::string name;
  std::string value;
  std::string_view bad;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = findSeparator(text, start);
    std::string_view piece = text.substr(start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    std::size_t equals = piece.find('=');
    std::string_view rawValue =
        equals == std::string_view::npos ? std::string_view{} : piece.substr(equals + 1);
    if (unescape(piece.substr(0, equals), name, bad) && unescape(rawValue, value, bad)) {
      visit(name, value);
    }
  }
}

// Appends `s` to `out` with the bytes that would split or change it when
// decoded ("%", "+", "&", ";", "=") percent-encoded.
void appendEncoded(std::string& out, std::string_view s) {
  constexpr char upperHex[] = "0123456789ABCDEF";
  for (char c : s) {
    if (c == '%' || c == '+' || c == '&' || c == ';' || c == '=') {
      out += '%';
      out += upperHex[static_cast<unsigned char>(c) >> 4];
      out += upperHex[static_cast<unsigned char>(c) & 0xf];
    } else {
      out += c;
    }
  }
}

}  // namespace

std::string decodePairs(std::string_view text, Form& form) {
  if (text.empty()) return {};
  // Separators and "=" are no hexadecimal digits, so the first bad "%" of the
  // whole text is the first bad escape of the first piece that has one.
  std::size_t bad = findBadEscape(text);
  form.view(text, bad);
  if (bad == std::string_view::npos) return {};
  return escapeError(badEscapeText(text, bad));
}

void Form::view(std::string_view text, std::size_t firstBad) {
  addSource({text.data(), 0, text.size(), firstBad});
}

void Form::add(std::string_view name, std::string_view value) {
  // Fields added one after another share one owned source.
  bool extend = sourceCount_ > 0 && source(sourceCount_ - 1).data == nullptr;
  if (extend) owned_ += '&';
  std::size_t begin = owned_.size();
  appendEncoded(owned_, name);
  owned_ += '=';
  appendEncoded(owned_, value);
  if (extend) {
    source(sourceCount_ - 1).size = owned_.size() - source(sourceCount_ - 1).begin;
    return;
  }
  Source s;
  s.begin = begin;
  s.size = owned_.size() - begin;
  s.firstBad = std::string_view::npos;
  addSource(s);
}

[[gnu::always_inline]] inline void Form::addSource(const Source& s) {
  if (sourceCount_ < inlineSources) {
    sources_[sourceCount_] = s;
  } else {
    moreSources_.push_back(s);
  }
  ++sourceCount_;
}

const Form::Source& Form::source(std::size_t i) const {
  return i < inlineSources ? sources_[i] : moreSources_[i - inlineSources];
}

Form::Source& Form::source(std::size_t i) {
  return i < inlineSources ? sources_[i] : moreSources_[i - inlineSources];
}

std::string_view Form::textOf(const Source& s) const {
  return {s.data != nullptr ? s.data : owned_.data() + s.begin, s.size};
}

[[gnu::always_inline]] inline Form::Cached& Form::cached(std::size_t i) const {
  return i < inlineCached ? cached_[i] : *moreCached_[i - inlineCached];
}

[[gnu::always_inline]] inline Form::Cached& Form::newCached() const {
  std::size_t i = cachedCount_++;
  if (i >= inlineCached && i - inlineCached == moreCached_.size()) {
    moreCached_.push_back(std::make_unique<Cached>());
  }
  return cached(i);
}

void Form::clear() {
  sourceCount_ = 0;
  moreSources_.clear();
  owned_.clear();
  cachedCount_ = 0;
}

namespace {

// Bytes a string holds outside itself; none while it fits in place.
std::size_t heapBytes(const std::string& s) {
  static const std::size_t inPlace = std::string().capacity();
  return s.capacity() > inPlace ? s.capacity() + 1 : 0;
}

}  // namespace

std::size_t Form::heldBytes() const {
  std::size_t held = heapBytes(owned_) + moreSources_.capacity() * sizeof(Source) +
                     moreCached_.capacity() * sizeof(moreCached_[0]) +
                     moreCached_.size() * sizeof(Cached);
  for (const Cached& c : cached_) held += heapBytes(c.decoded);
  for (const auto& c : moreCached_) held += heapBytes(c->decoded);
  return held;
}

void Form::trim(std::size_t maxBytes) {
  if (heldBytes() <= maxBytes) return;
  clear();
  std::vector<Source>().swap(moreSources_);
  std::string().swap(owned_);
  for (Cached& c : cached_) std::string().swap(c.decoded);
  std::vector<std::unique_ptr<Cached>>().swap(moreCached_);
}

const std::string_view* Form::first(std::string_view name) const {
  for (std::size_t i = 0; i < cachedCount_; ++i) {
    Cached& c = cached(i);
    if (c.nameSize != name.size()) continue;
    std::string_view text = textOf(c.source);
    if (matchName(text.data() + c.at, text.data() + text.size(), name) != nullptr) {
      return &c.value;
    }
  }
  for (std::size_t i = 0; i < sourceCount_; ++i) {
    const Source& s = source(i);
    std::size_t at = 0;
    std::string_view raw;
    if (findValue(textOf(s), s.firstBad, name, at, raw)) {
      Cached& entry = newCached();
      entry.source = i;
      entry.at = at;
      entry.nameSize = name.size();
      // Two library searches pass over a long value far faster than one
      // search for either byte, which tests each byte against the set.
      if (s.data != nullptr && std::memchr(raw.data(), '%', raw.size()) == nullptr &&
          std::memchr(raw.data(), '+', raw.size()) == nullptr) {
        entry.value = raw;
      } else {
        std::string_view unused;
        unescape(raw, entry.decoded, unused);
        entry.value = entry.decoded;
      }
      return &entry.value;
    }
  }
  return nullptr;
}

std::vector<std::string> Form::values(std::string_view name) const {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < sourceCount_; ++i) {
    forEachField(textOf(source(i)), [&](const std::string& n, const std::string& v) {
      if (n == name) out.push_back(v);
    });
  }
  return out;
}

std::vector<Form::Field> Form::fields() const {
  std::vector<Field> out;
  for (std::size_t i = 0; i < sourceCount_; ++i) {
    forEachField(textOf(source(i)), [&](const std::string& n, const std::string& v) {
      out.push_back({n, v});
    });
  }
  return out;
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
