// SPDX-License-Identifier: Apache-2.0
// Cost of reading one operand and of writing one number of the result table.
#include "calc/number.hpp"

#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

namespace {

// Times parseNumber and appendNumber on captured inputs, handing each outcome to DoNotOptimize so
// that the work is not discarded.
void BM_ParseNumber(benchmark::State& state, std::string_view text) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(calc::parseNumber(text));
  }
}
BENCHMARK_CAPTURE(BM_ParseNumber, one, std::string_view("1"));
// The point rules out the digits-only path, so std::from_chars does the rounding.
BENCHMARK_CAPTURE(BM_ParseNumber, fraction, std::string_view("12.3456789"));
BENCHMARK_CAPTURE(BM_ParseNumber, largest, std::string_view("1e308"));

void BM_AppendNumber(benchmark::State& state, double value) {
  std::string out;
  // Above the 317 bytes a number can take, so the loop never times an allocation.
  out.reserve(400);
  for (auto _ : state) {
    out.clear();
    calc::appendNumber(out, value);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK_CAPTURE(BM_AppendNumber, one, 1.0);
BENCHMARK_CAPTURE(BM_AppendNumber, half, 0.5);
// Too large for the integer paths: std::to_chars writes all 309 integer digits.
BENCHMARK_CAPTURE(BM_AppendNumber, largest, 1e308);

}  // namespace
