// Throughput of URL-encoded pair decoding: a short query and a body at the
// size limit.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "http/form.hpp"

namespace {

void BM_DecodePairsShort(benchmark::State& state) {
  const std::string text = "a=1&b=2";
  http::Form form;
  for (auto _ : state) {
    form.clear();
    benchmark::DoNotOptimize(http::decodePairs(text, form));
    benchmark::DoNotOptimize(form.first("a"));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodePairsShort);

// a=1&b=2&pad=... filled up to the form body limit with letters, "+",
// percent-encoded UTF-8 and percent-encoded separators.
std::string largeBody() {
  std::string body = "a=1&b=2&pad=";
  const std::string chunk = "abcdefgh+%D0%9A%D0%B0%D0%BB%26%3B%3Dxyz+";
  while (body.size() + chunk.size() <= http::maxFormBodyBytes) body += chunk;
  body.append(http::maxFormBodyBytes - body.size(), 'q');
  return body;
}

void BM_DecodePairsLargeBody(benchmark::State& state) {
  const std::string body = largeBody();
  for (auto _ : state) {
    http::Form form;
    benchmark::DoNotOptimize(http::decodePairs(body, form));
    benchmark::DoNotOptimize(form.first("a"));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodePairsLargeBody)->Unit(benchmark::kMillisecond);

}  // namespace
