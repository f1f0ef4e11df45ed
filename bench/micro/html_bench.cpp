// SPDX-License-Identifier: Apache-2.0
// HTML escaping as the page does it: the size first, then the copy in place,
// over a short value, a value of some kilobytes with markup in it now and
// then, and a refused value of ten million digits.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "http/answer/html.hpp"

namespace {

void escapeInPlace(benchmark::State& state, const std::string& text) {
  std::string out;
  for (auto _ : state) {
    out.resize(http::escapedHtmlSize(text));
    benchmark::DoNotOptimize(http::copyEscapedHtml(out.data(), text));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_EscapeHtmlShort(benchmark::State& state) {
  escapeInPlace(state, "12.5 <b>&</b>");
}
BENCHMARK(BM_EscapeHtmlShort);

// Text with one markup byte in every 200.
void BM_EscapeHtmlSparse(benchmark::State& state) {
  std::string text;
  while (text.size() < 16 * 1024) text += std::string(199, 'x') + "<";
  escapeInPlace(state, text);
}
BENCHMARK(BM_EscapeHtmlSparse);

void BM_EscapeHtmlDigits(benchmark::State& state) {
  escapeInPlace(state, std::string(10'000'000, '7'));
}
BENCHMARK(BM_EscapeHtmlDigits)->Unit(benchmark::kMicrosecond);

}  // namespace
