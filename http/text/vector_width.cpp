// SPDX-License-Identifier: Apache-2.0
// The widest vector width of this processor, asked of it once at startup.
#include "http/text/vector_width.hpp"

namespace http {

namespace {

VectorWidth widestOnThisProcessor() {
#if HTTP_VECTOR_TARGETS
  // Asked while the constructors run, which may be before the library's own
  // has found the processor's features.
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vbmi")) {
    return VectorWidth::avx512;
  }
  if (__builtin_cpu_supports("avx2")) return VectorWidth::avx2;
#endif
  return VectorWidth::portable;
}

}  // namespace

namespace vector_width_detail {
const VectorWidth widest = widestOnThisProcessor();
}  // namespace vector_width_detail

}  // namespace http
