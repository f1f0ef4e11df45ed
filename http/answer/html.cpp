// SPDX-License-Identifier: Apache-2.0
// HTML escaping of text: its size, in place, and appended to a string.
#include "http/answer/html.hpp"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "http/text/vector_width.hpp"

namespace http {

namespace {

// The bytes escaping replaces: "&lt;" and "&gt;" add three bytes to each of
// "<" and ">"; "&amp;", "&#34;" and "&#39;" four to "&", '"' and "'".
constexpr bool addsThree(char c) {
  return c == '<' || c == '>';
}
constexpr bool addsFour(char c) {
  return c == '&' || c == '"' || c == '\'';
}

// The replaced bytes pair up once a low bit is set: "<" (3C) and ">" (3E)
// differ in bit 1, "&" (26) and "'" (27) in bit 0; '"' (22) stands alone.
// So three comparisons find all five.
#if defined(__SSE2__)
// Sixteen bytes at a time: the bytes replaced by three more and by four more,
// one mask bit per byte.
struct BlockMasks {
  unsigned three;
  unsigned four;
};

inline BlockMasks blockMasks(const char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i three = _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(2)), _mm_set1_epi8('>'));
  const __m128i four =
      _mm_or_si128(_mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(1)), _mm_set1_epi8('\'')),
                   _mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
  return {static_cast<unsigned>(_mm_movemask_epi8(three)),
          static_cast<unsigned>(_mm_movemask_epi8(four))};
}
#endif

#if HTTP_VECTOR_TARGETS
// Thirty-two bytes at a time on processors with AVX2, from `i` on while a
// whole block is left: the first block holding a replaced byte, its mask in
// `found`, or the end of the blocks with `found` zero.
__attribute__((target("avx2"))) std::size_t findReplacedWide(const char* data, std::size_t size,
                                                             std::size_t i, unsigned& found) {
  const __m256i one = _mm256_set1_epi8(1);
  const __m256i two = _mm256_set1_epi8(2);
  const __m256i gt = _mm256_set1_epi8('>');
  const __m256i apostrophe = _mm256_set1_epi8('\'');
  const __m256i quote = _mm256_set1_epi8('"');
  for (; i + 32 <= size; i += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i));
    const __m256i any =
        _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(_mm256_or_si256(v, two), gt),
                                        _mm256_cmpeq_epi8(_mm256_or_si256(v, one), apostrophe)),
                        _mm256_cmpeq_epi8(v, quote));
    found = static_cast<unsigned>(_mm256_movemask_epi8(any));
    if (found != 0) return i;
  }
  found = 0;
  return i;
}

// Copies the plain bytes of `data` from `i` on to `out`, thirty-two at a
// time, while a whole block is left, and returns where it stopped: at a
// replaced byte, or where less than a block is left. Each block is stored
// whole as it is read, also when it holds a replaced byte, whose reference
// then writes over what lies past the plain ones: the room left at `out`
// is never less than the text left, so a block always fits.
__attribute__((target("avx2"))) std::size_t copyPlainWide(const char* data, std::size_t size,
                                                          std::size_t i, char*& out) {
  const __m256i one = _mm256_set1_epi8(1);
  const __m256i two = _mm256_set1_epi8(2);
  const __m256i gt = _mm256_set1_epi8('>');
  const __m256i apostrophe = _mm256_set1_epi8('\'');
  const __m256i quote = _mm256_set1_epi8('"');
  for (; i + 32 <= size; i += 32, out += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), v);
    const __m256i any =
        _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(_mm256_or_si256(v, two), gt),
                                        _mm256_cmpeq_epi8(_mm256_or_si256(v, one), apostrophe)),
                        _mm256_cmpeq_epi8(v, quote));
    if (const auto found = static_cast<unsigned>(_mm256_movemask_epi8(any)); found != 0) {
      const auto plain = static_cast<std::size_t>(__builtin_ctz(found));
      out += plain;
      return i + plain;
    }
  }
  return i;
}
#endif

// Whether the blocks of AVX2 are used at `width`: they are the widest this
// scan has. Asked only of a text long enough for them.
bool wide(VectorWidth width) {
  return HTTP_VECTOR_TARGETS && usableWidth(width) != VectorWidth::portable;
}

// The offset of the first byte at or after `from` that escaping replaces, or
// text.size(). Long runs that need no escaping, as digits and letters are,
// are passed over a block at a time.
[[gnu::always_inline]] inline std::size_t findReplaced(std::string_view text, std::size_t from,
                                                       [[maybe_unused]] VectorWidth width) {
  const char* const data = text.data();
  const std::size_t size = text.size();
#if HTTP_VECTOR_TARGETS
  if (size - from >= 64 && wide(width)) {
    unsigned found = 0;
    from = findReplacedWide(data, size, from, found);
    if (found != 0) return from + static_cast<std::size_t>(__builtin_ctz(found));
  }
#endif
#if defined(__SSE2__)
  for (; from + 16 <= size; from += 16) {
    const BlockMasks m = blockMasks(data + from);
    if (const unsigned any = m.three | m.four; any != 0) {
      return from + static_cast<std::size_t>(__builtin_ctz(any));
    }
  }
#endif
  for (; from < size; ++from) {
    if (addsThree(data[from]) || addsFour(data[from])) return from;
  }
  return size;
}

[[gnu::always_inline]] inline std::size_t sizeEscaped(std::string_view text, VectorWidth width) {
  std::size_t size = text.size();
  // Plain runs are passed over; from each replaced byte on, sixteen bytes
  // are counted at once.
  std::size_t i = findReplaced(text, 0, width);
#if defined(__SSE2__)
  while (i + 16 <= text.size()) {
    const BlockMasks m = blockMasks(text.data() + i);
    size += 3 * static_cast<std::size_t>(__builtin_popcount(m.three)) +
            4 * static_cast<std::size_t>(__builtin_popcount(m.four));
    i = findReplaced(text, i + 16, width);
  }
#endif
  for (; i < text.size(); ++i) size += addsThree(text[i]) ? 3 : addsFour(text[i]) ? 4 : 0;
  return size;
}

[[gnu::always_inline]] inline char* copyEscaped(char* out, std::string_view text,
                                                VectorWidth width) {
  std::size_t plainFrom = 0;
  for (;;) {
#if HTTP_VECTOR_TARGETS
    if (text.size() - plainFrom >= 64 && wide(width)) {
      plainFrom = copyPlainWide(text.data(), text.size(), plainFrom, out);
    }
#endif
    const std::size_t i = findReplaced(text, plainFrom, width);
    if (i > plainFrom) {
      std::memcpy(out, text.data() + plainFrom, i - plainFrom);
      out += i - plainFrom;
    }
    if (i == text.size()) return out;
    std::string_view reference;
    switch (text[i]) {
      case '&':
        reference = "&amp;";
        break;
      case '<':
        reference = "&lt;";
        break;
      case '>':
        reference = "&gt;";
        break;
      case '"':
        reference = "&#34;";
        break;
      default:  // '\''
        reference = "&#39;";
        break;
    }
    std::memcpy(out, reference.data(), reference.size());
    out += reference.size();
    plainFrom = i + 1;
  }
}

}  // namespace

std::size_t escapedHtmlSize(std::string_view text) {
  return sizeEscaped(text, widestVectorWidth());
}

std::size_t escapedHtmlSize(std::string_view text, VectorWidth width) {
  return sizeEscaped(text, width);
}

char* copyEscapedHtml(char* out, std::string_view text) {
  return copyEscaped(out, text, widestVectorWidth());
}

char* copyEscapedHtml(char* out, std::string_view text, VectorWidth width) {
  return copyEscaped(out, text, width);
}

void appendEscapedHtml(std::string& out, std::string_view text) {
  const std::size_t at = out.size();
  out.resize(at + escapedHtmlSize(text));
  copyEscapedHtml(out.data() + at, text);
}

}  // namespace http
