// SPDX-License-Identifier: Apache-2.0
#pragma once
// The widths of vector blocks that the scans of text look with, and the
// widest of them this processor has, found once at startup.

// Whether this compiler and processor family can build functions for a wider
// width than the build's own (with the target attribute) and ask the
// processor which it has.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define HTTP_VECTOR_TARGETS 1
#else
#define HTTP_VECTOR_TARGETS 0
#endif

namespace http {

// A width of vector blocks, narrowest first: the portable path (16 bytes
// with SSE2 where the build has it, one byte else), 32 or 64 bytes with
// AVX2, and 64 with AVX-512's byte permute. Every scan is written for some
// of them; a scan that lacks a width looks with the next narrower one it has.
enum class VectorWidth { portable, avx2, avx512 };

namespace vector_width_detail {
// Set before main; until then, as for any value not yet set, portable.
extern const VectorWidth widest;
}  // namespace vector_width_detail

// The widest width this processor has.
inline VectorWidth widestVectorWidth() {
  return vector_width_detail::widest;
}

// Whether this processor has `width`.
inline bool processorHas(VectorWidth width) {
  return static_cast<int>(width) <= static_cast<int>(widestVectorWidth());
}

// `width` when this processor has it, else the widest it has: tests ask for
// each width in turn.
inline VectorWidth usableWidth(VectorWidth width) {
  return processorHas(width) ? width : widestVectorWidth();
}

}  // namespace http
