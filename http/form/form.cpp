// SPDX-License-Identifier: Apache-2.0
// The form container: the texts it views, the lookups that decode a value
// where it stands, the fields added one by one, and the check of a text as
// it comes.
#include "http/form/form.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "http/form/quoted.hpp"
#include "http/text/byte_class.hpp"
#include "http/text/escape_scan.hpp"
#include "http/text/percent_decode.hpp"

namespace http {

namespace {

constexpr std::string_view escapeErrorPrefix = "invalid URL escape ";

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
    const char c = *p;
    if (c == '=' || c == '&' || c == ';') break;
    if (k == name.size()) return nullptr;
    char decoded;
    if (!decodeByte<Plus::space>(p, end, decoded) || name[k++] != decoded) return nullptr;
  }
  return k == name.size() ? p : nullptr;
}

// True when `raw` holds a "%" or a "+". A short value, the usual kind, is
// looked at in place; two library searches pass over a long one far faster
// than one search for either byte, which tests each byte against the set.
[[gnu::always_inline]] inline bool holdsEscapes(std::string_view raw) {
  constexpr std::size_t shortValueBytes = 16;
  if (raw.size() <= shortValueBytes) {
    for (char c : raw) {
      if (c == '%' || c == '+') return true;
    }
    return false;
  }
  return std::memchr(raw.data(), '%', raw.size()) != nullptr ||
         std::memchr(raw.data(), '+', raw.size()) != nullptr;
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
      // The piece's first byte is no separator: the search starts after it.
      p = begin + findSeparator(text, static_cast<std::size_t>(p - begin) + 1);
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
    if (percentDecode(piece.substr(0, equals), name, bad) && percentDecode(rawValue, value, bad)) {
      visit(name, value);
    }
  }
}

// Appends `s` to `out` with the bytes that would split or change it when
// decoded ("%", "+", "&", ";", "=") percent-encoded.
void appendEncoded(std::string& out, std::string_view s) {
  for (char c : s) {
    if (c == '%' || c == '+' || c == '&' || c == ';' || c == '=') {
      out += '%';
      out += upperHexDigits[static_cast<unsigned char>(c) >> 4];
      out += upperHexDigits[static_cast<unsigned char>(c) & 0xf];
    } else {
      out += c;
    }
  }
}

}  // namespace

std::string decodePairs(std::string_view text, Form& form) {
  return decodePairs(text, form, EscapeScan{});
}

std::string decodePairs(std::string_view text, Form& form, const EscapeScan& scanned) {
  if (text.empty()) return {};
  // Separators and "=" are no hexadecimal digits, so the first bad "%" of the
  // whole text is the first bad escape of the first piece that has one.
  std::size_t bad = scanned.finish(text);
  form.view(text, bad);
  if (bad == std::string_view::npos) return {};
  std::string error(escapeErrorPrefix);
  appendQuoted(error, badEscapeText(text, bad));
  return error;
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
      if (s.data != nullptr && !holdsEscapes(raw)) {
        entry.value = raw;
      } else {
        std::string_view unused;
        percentDecode(raw, entry.decoded, unused);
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

}  // namespace http
