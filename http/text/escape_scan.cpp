// SPDX-License-Identifier: Apache-2.0
// The scan for a bad escape in URL-encoded text: a memchr to the first "%",
// then 64 bytes at a time with AVX-512 or AVX2 where the processor has them
// (vector_width.hpp), 16 with SSE2, and the rest byte by byte.
#include "http/text/escape_scan.hpp"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "http/text/byte_class.hpp"

namespace http {

namespace {

#if HTTP_VECTOR_TARGETS
// The hexadecimal digits among 32 bytes, one bit each: a byte's low and high
// nibbles are looked up in two tables of classes (1: of a digit "0"-"9", 2:
// of a letter "a"-"f" in either case), and it is a digit when they share one.
__attribute__((target("avx2"))) inline std::uint32_t hexDigits(__m256i v) {
  const __m256i lowClasses = _mm256_setr_epi8(1, 3, 3, 3, 3, 3, 3, 1, 1, 1, 0, 0, 0, 0, 0, 0,  //
                                              1, 3, 3, 3, 3, 3, 3, 1, 1, 1, 0, 0, 0, 0, 0, 0);
  const __m256i highClasses = _mm256_setr_epi8(0, 0, 0, 1, 2, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0,  //
                                               0, 0, 0, 1, 2, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i low = _mm256_shuffle_epi8(lowClasses, _mm256_and_si256(v, nibble));
  const __m256i high =
      _mm256_shuffle_epi8(highClasses, _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble));
  const __m256i none = _mm256_cmpeq_epi8(_mm256_and_si256(low, high), _mm256_setzero_si256());
  return ~static_cast<std::uint32_t>(_mm256_movemask_epi8(none));
}

// The "%" bytes and the hexadecimal digits of the 64 bytes at `p`.
struct EscapeBits {
  std::uint64_t starts;
  std::uint64_t digits;
};

__attribute__((target("avx2"))) inline EscapeBits escapeBits(const char* p) {
  const __m256i percent = _mm256_set1_epi8('%');
  const __m256i front = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i back = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
  auto percents = [&percent](__m256i v) __attribute__((target("avx2"))) {
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, percent)));
  };
  return {percents(front) | std::uint64_t{percents(back)} << 32,
          hexDigits(front) | std::uint64_t{hexDigits(back)} << 32};
}

// findBadEscape's blocks, 64 bytes at a time on processors with AVX2, from
// `i` on: the offset of the first bad "%", or npos with `i` past the blocks
// it checked. Each byte is classified once: an escape's two digits are the
// next two bits of the block's digit mask, or the first of the next block's.
__attribute__((target("avx2"))) std::size_t findBadEscapeWide(std::string_view raw,
                                                              std::size_t& i) {
  constexpr std::size_t blockBytes = 64;
  if (raw.size() < 2 * blockBytes || i > raw.size() - 2 * blockBytes) {
    return std::string_view::npos;
  }
  EscapeBits block = escapeBits(raw.data() + i);
  for (; i + 2 * blockBytes <= raw.size(); i += blockBytes) {
    const EscapeBits next = escapeBits(raw.data() + i + blockBytes);
    const std::uint64_t first = block.digits >> 1 | next.digits << 63;
    const std::uint64_t second = block.digits >> 2 | next.digits << 62;
    const std::uint64_t bad = block.starts & ~(first & second);
    if (bad != 0) return i + static_cast<std::size_t>(__builtin_ctzll(bad));
    block = next;
  }
  return std::string_view::npos;
}

// The hexadecimal digit whose low six bits are the index, or a byte whose
// low six bits differ from it: a byte is a digit when it equals its entry.
struct SixBitDigits {
  alignas(64) char entries[64];
  constexpr SixBitDigits() : entries{} {
    for (int k = 0; k < 64; ++k) entries[k] = static_cast<char>(k ^ 1);
    for (int c : std::string_view("0123456789abcdefABCDEF")) entries[c & 63] = static_cast<char>(c);
  }
};
constexpr SixBitDigits sixBitDigits;

// The blocks with AVX-512's byte permute, from `i` on, as findBadEscapeWide.
// The "%" bytes of 64 are masked, then, among them, those followed by a
// digit, then by two: loads at one and two bytes on are cheaper than carrying
// the masks of the next block across.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) std::size_t findBadEscapeVbmi(
    std::string_view raw, std::size_t& i) {
  constexpr std::size_t blockBytes = 64;
  const __m512i table = _mm512_load_si512(sixBitDigits.entries);
  const __m512i percent = _mm512_set1_epi8('%');
  auto digitsAt = [&table](__mmask64 among, const char* p)
      __attribute__((target("avx512f,avx512bw,avx512vbmi"))) {
    const __m512i v = _mm512_loadu_si512(p);
    // The zero-masking form of the permute: GCC 12 warns of the plain one.
    const __m512i entries = _mm512_maskz_permutexvar_epi8(~__mmask64{0}, v, table);
    return _mm512_mask_cmpeq_epi8_mask(among, v, entries);
  };
  const char* const data = raw.data();
  std::size_t at = i;
  for (; raw.size() >= blockBytes + 2 && at <= raw.size() - blockBytes - 2; at += blockBytes) {
    const __mmask64 starts = _mm512_cmpeq_epi8_mask(_mm512_loadu_si512(data + at), percent);
    const __mmask64 good = digitsAt(digitsAt(starts, data + at + 1), data + at + 2);
    const std::uint64_t bad = _cvtmask64_u64(_kxor_mask64(starts, good));
    if (bad != 0) {
      i = at;
      return at + static_cast<std::size_t>(__builtin_ctzll(bad));
    }
  }
  i = at;
  return std::string_view::npos;
}

#endif

}  // namespace

std::size_t findBadEscape(std::string_view raw, std::size_t from) {
  return findBadEscape(raw, from, widestVectorWidth());
}

// memchr, then wide or SSE2 blocks, then the last bytes one at a time.
std::size_t findBadEscape(std::string_view raw, std::size_t from, VectorWidth width) {
  if (from >= raw.size()) return std::string_view::npos;
  width = usableWidth(width);
  // Most texts hold no escape at all, which the library's search tells
  // fastest; the checks start at the first "%".
  const void* firstPercent = std::memchr(raw.data() + from, '%', raw.size() - from);
  if (firstPercent == nullptr) return std::string_view::npos;
  std::size_t i = static_cast<std::size_t>(static_cast<const char*>(firstPercent) - raw.data());
#if HTTP_VECTOR_TARGETS
  if (width != VectorWidth::portable) {
    std::size_t bad =
        width == VectorWidth::avx512 ? findBadEscapeVbmi(raw, i) : findBadEscapeWide(raw, i);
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
    if (raw.size() - i < 3 || hexDigitValue(raw[i + 1]) < 0 || hexDigitValue(raw[i + 2]) < 0)
      return i;
    i += 2;
  }
  return std::string_view::npos;
}

void EscapeScan::extend(std::string_view text) {
  if (firstBad != std::string_view::npos || text.size() <= checked) return;
  const std::size_t at = findBadEscape(text, checked);
  if (at == std::string_view::npos) {
    checked = text.size();
  } else if (text.size() - at < 3) {
    checked = at;  // a "%" whose digits have not all come yet
  } else {
    firstBad = at;
  }
}

std::size_t EscapeScan::finish(std::string_view text) const {
  return firstBad != std::string_view::npos ? firstBad : findBadEscape(text, checked);
}

}  // namespace http
