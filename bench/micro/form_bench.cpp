// SPDX-License-Identifier: Apache-2.0
// URL-encoded forms as the page uses them: decoding a text and looking up
// a and b. A short query, bodies of 1 MiB and at the size limit with one long
// value, and a body at the limit made of millions of one-letter fields.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "http/form/form.hpp"
#include "http/request/request_form.hpp"
#include "http/text/escape_scan.hpp"

namespace {

// The width of blocks a benchmark's range(0) names: 0 AVX-512, 1 AVX2, 2 SSE2.
http::VectorWidth widthOf(std::int64_t arg) {
  constexpr http::VectorWidth widths[] = {http::VectorWidth::avx512, http::VectorWidth::avx2,
                                          http::VectorWidth::portable};
  return widths[arg];
}

void decodeAndLookUp(benchmark::State& state, const std::string& text) {
  http::Form form;
  for (auto _ : state) {
    form.clear();
    benchmark::DoNotOptimize(http::decodePairs(text, form));
    benchmark::DoNotOptimize(form.first("a"));
    benchmark::DoNotOptimize(form.first("b"));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_DecodePairsShort(benchmark::State& state) {
  decodeAndLookUp(state, "a=1&b=2");
}
BENCHMARK(BM_DecodePairsShort);

// a=1&b=2&pad=... filled up to `size` bytes with letters, "+", percent-encoded
// UTF-8 and percent-encoded separators.
std::string paddedBody(std::size_t size) {
  std::string body = "a=1&b=2&pad=";
  const std::string chunk = "abcdefgh+%D0%9A%D0%B0%D0%BB%26%3B%3Dxyz+";
  while (body.size() + chunk.size() <= size) body += chunk;
  body.append(size - body.size(), 'q');
  return body;
}

void BM_DecodePairsMiBBody(benchmark::State& state) {
  decodeAndLookUp(state, paddedBody(1024 * 1024));
}
BENCHMARK(BM_DecodePairsMiBBody)->Unit(benchmark::kMicrosecond);

// The scan for a bad escape alone over the 1 MiB body, 256 KiB at a time as
// a body read goes, with each width of blocks the processor has: 0 AVX-512,
// 1 AVX2, 2 SSE2.
void BM_FindBadEscapeMiBBody(benchmark::State& state) {
  const http::VectorWidth blocks = widthOf(state.range(0));
  if (!http::processorHas(blocks)) {
    state.SkipWithError("not on this processor");
    return;
  }
  const std::string body = paddedBody(1024 * 1024);
  constexpr std::size_t piece = 256 * 1024;
  for (auto _ : state) {
    for (std::size_t from = 0; from < body.size(); from += piece) {
      std::string_view part = std::string_view(body).substr(from, piece);
      benchmark::DoNotOptimize(http::findBadEscape(part, 0, blocks));
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_FindBadEscapeMiBBody)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

// The scan alone over one padded body of range(1) bytes, a query string's or
// a small form's size up to a read's, with each width as above.
void BM_FindBadEscapeSized(benchmark::State& state) {
  const http::VectorWidth blocks = widthOf(state.range(0));
  if (!http::processorHas(blocks)) {
    state.SkipWithError("not on this processor");
    return;
  }
  const std::string body = paddedBody(static_cast<std::size_t>(state.range(1)));
  for (auto _ : state) benchmark::DoNotOptimize(http::findBadEscape(body, 0, blocks));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_FindBadEscapeSized)->ArgsProduct({{0, 1, 2}, {64, 256, 4096, 65536}});

void BM_DecodePairsLargeBody(benchmark::State& state) {
  decodeAndLookUp(state, paddedBody(http::maxFormBodyBytes));
}
BENCHMARK(BM_DecodePairsLargeBody)->Unit(benchmark::kMillisecond);

// "a&a&a&...": over five million fields; b is not there, so its lookup reads
// the whole body.
void BM_DecodePairsManyFields(benchmark::State& state) {
  std::string body;
  body.reserve(http::maxFormBodyBytes);
  while (body.size() + 2 <= http::maxFormBodyBytes) body += "a&";
  decodeAndLookUp(state, body);
}
BENCHMARK(BM_DecodePairsManyFields)->Unit(benchmark::kMillisecond);

// Every field of the large body materialised, as tests and fuzz targets see
// them.
void BM_FormFieldsLargeBody(benchmark::State& state) {
  const std::string body = paddedBody(http::maxFormBodyBytes);
  http::Form form;
  http::decodePairs(body, form);
  for (auto _ : state) benchmark::DoNotOptimize(form.fields());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_FormFieldsLargeBody)->Unit(benchmark::kMillisecond);

}  // namespace
