// SPDX-License-Identifier: Apache-2.0
// The request head parser on a browser's head and on a load generator's: the
// search for the end alone, the whole per-request work, and moving a parsed
// head onto a copy of its bytes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "http/head/request_head.hpp"

namespace {

constexpr std::string_view browserHead =
    "GET /?a=3.5&b=-4 HTTP/1.1\r\n"
    "Host: 127.0.0.1:9001\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,*/*;q=0.8\r\n"
    "Accept-Language: ru-RU,ru;q=0.8,en-US;q=0.5,en;q=0.3\r\n"
    "Accept-Encoding: gzip, deflate, br\r\n"
    "Referer: http://127.0.0.1:9001/\r\n"
    "Connection: keep-alive\r\n"
    "Upgrade-Insecure-Requests: 1\r\n"
    "\r\n";

constexpr std::string_view loadHead = "GET /?a=1&b=2 HTTP/1.1\r\nHost: 127.0.0.1:9001\r\n\r\n";

// What the connection does per request: find the end, parse, and check it.
void parseAndCheck(benchmark::State& state, std::string_view bytes) {
  http::RequestHead head;
  for (auto _ : state) {
    std::size_t end = http::findHeadEnd(bytes);
    http::HeadResult result = http::parseRequestHead(bytes.substr(0, end), head);
    http::Framing framing = http::requestFraming(head);
    std::string_view reason = http::refusalReason(head);
    bool close = http::wantsClose(head);
    benchmark::DoNotOptimize(result);
    benchmark::DoNotOptimize(framing);
    benchmark::DoNotOptimize(reason);
    benchmark::DoNotOptimize(close);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void BM_ParseBrowserHead(benchmark::State& state) {
  parseAndCheck(state, browserHead);
}
void BM_ParseLoadHead(benchmark::State& state) {
  parseAndCheck(state, loadHead);
}

BENCHMARK(BM_ParseBrowserHead);
BENCHMARK(BM_ParseLoadHead);

// The search for the blank line alone, which the parse then walks again.
void BM_FindBrowserHeadEnd(benchmark::State& state) {
  for (auto _ : state) {
    std::string_view bytes = browserHead;
    benchmark::DoNotOptimize(bytes);
    benchmark::DoNotOptimize(http::findHeadEnd(bytes));
  }
}
BENCHMARK(BM_FindBrowserHeadEnd);

// What the connection does once the read buffer may move: the head's bytes
// are copied and its views moved onto the copy (here back and forth between
// two strings, each copy kept as large as the head).
void BM_MoveBrowserHead(benchmark::State& state) {
  std::string bytes[2] = {std::string(browserHead), std::string(browserHead)};
  http::RequestHead head;
  http::parseRequestHead(bytes[0], head);
  int at = 0;
  for (auto _ : state) {
    const int to = 1 - at;
    bytes[to].assign(bytes[at]);
    head.rebase(bytes[at], bytes[to].data());
    benchmark::DoNotOptimize(head.headers.data());
    at = to;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * browserHead.size()));
}
BENCHMARK(BM_MoveBrowserHead);

}  // namespace
