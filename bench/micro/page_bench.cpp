// Building the whole page body for one request.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "calc/page.hpp"
#include "http/form.hpp"
#include "http/request.hpp"

namespace {

// Appends every piece into one string that is reused from page to page.
class AppendingWriter : public http::ResponseWriter {
 public:
  void write(std::string_view bytes) override { body.append(bytes); }
  std::string body;
};

// The page for a form already decoded, so that only the page is measured.
void pageForFields(benchmark::State& state, std::string_view a, std::string_view b) {
  http::Form form;
  http::Request request{form};
  request.method = "GET";
  request.form.add("a", std::string(a));
  if (!b.empty()) request.form.add("b", std::string(b));
  request.formParsed = true;
  AppendingWriter writer;
  writer.body.reserve(4096);
  for (auto _ : state) {
    writer.body.clear();
    calc::homePage(writer, request);
    benchmark::DoNotOptimize(writer.body.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * writer.body.size()));
}

void BM_PageSmallNumbers(benchmark::State& state) {
  pageForFields(state, "1", "2");
}
BENCHMARK(BM_PageSmallNumbers);

void BM_PageLargeNumbers(benchmark::State& state) {
  pageForFields(state, "1e308", "1e308");
}
BENCHMARK(BM_PageLargeNumbers);

void BM_PageRefusedValue(benchmark::State& state) {
  pageForFields(state, "x", "");
}
BENCHMARK(BM_PageRefusedValue);

// The page with the query string decoded as well, as a request arrives.
void BM_PageFromQuery(benchmark::State& state) {
  AppendingWriter writer;
  writer.body.reserve(4096);
  for (auto _ : state) {
    http::Form form;
    http::Request request{form};
    request.method = "GET";
    request.query = "a=1&b=2";
    writer.body.clear();
    calc::homePage(writer, request);
    benchmark::DoNotOptimize(writer.body.data());
  }
}
BENCHMARK(BM_PageFromQuery);

// A 1 MiB URL-encoded POST body "a=1&b=2&pad=...", decoded by the page.
void BM_PageFromMiBPost(benchmark::State& state) {
  std::string body = "a=1&b=2&pad=";
  body.append(1024 * 1024 - body.size(), 'x');
  const http::Header headers[] = {{"Content-Type", "application/x-www-form-urlencoded"}};
  AppendingWriter writer;
  writer.body.reserve(4096);
  for (auto _ : state) {
    http::Form form;
    http::Request request{form};
    request.method = "POST";
    request.headers = headers;
    request.body = body;
    writer.body.clear();
    calc::homePage(writer, request);
    benchmark::DoNotOptimize(writer.body.data());
  }
}
BENCHMARK(BM_PageFromMiBPost)->Unit(benchmark::kMicrosecond);

}  // namespace
