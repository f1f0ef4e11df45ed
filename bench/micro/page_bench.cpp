// SPDX-License-Identifier: Apache-2.0
// Building the whole page body for one request.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "calc/page.hpp"
#include "http/answer/response.hpp"
#include "http/form/form.hpp"
#include "http/head/request_head.hpp"
#include "http/request/form_body.hpp"
#include "http/request/request.hpp"
#include "http/request/request_form.hpp"

namespace {

// Appends every piece into one string that is reused from page to page.
class AppendingWriter : public http::ResponseWriter {
 public:
  void write(std::string_view bytes) override { body.append(bytes); }
  std::string body;
};

// The page for a form already decoded, so that only the page is measured.
void pageForFields(benchmark::State& state, std::string_view a, std::string_view b) {
  http::RequestHead head;
  head.method = "GET";
  http::Form form;
  http::Request request{head, form};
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
  http::RequestHead head;
  head.method = "GET";
  head.query = "a=1&b=2";
  AppendingWriter writer;
  writer.body.reserve(4096);
  for (auto _ : state) {
    http::Form form;
    http::Request request{head, form};
    writer.body.clear();
    calc::homePage(writer, request);
    benchmark::DoNotOptimize(writer.body.data());
  }
}
BENCHMARK(BM_PageFromQuery);

// A 1 MiB URL-encoded POST body "a=1&b=2&pad=...", decoded by the page once
// the content type has been found URL-encoded, as the plan finds it.
void BM_PageFromMiBPost(benchmark::State& state) {
  std::string body = "a=1&b=2&pad=";
  body.append(1024 * 1024 - body.size(), 'x');
  const std::string_view bytes =
      "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n\r\n";
  http::RequestHead head;
  http::parseRequestHead(bytes, head);
  AppendingWriter writer;
  writer.body.reserve(4096);
  for (auto _ : state) {
    http::Form form;
    http::Request request{head, form};
    request.formBody = http::formBodyOf(head);
    request.body = body;
    writer.body.clear();
    calc::homePage(writer, request);
    benchmark::DoNotOptimize(writer.body.data());
  }
}
BENCHMARK(BM_PageFromMiBPost)->Unit(benchmark::kMicrosecond);

// Writes as the server's answer writer does: the whole length reserved
// first, pieces written in place, into a body kept from answer to answer
// or, with `fresh`, allocated anew for each.
class AnswerBodyWriter : public http::ResponseWriter {
 public:
  explicit AnswerBodyWriter(std::string& body) : body_(body) {}
  void write(std::string_view bytes) override { body_.append(bytes); }
  void reserve(std::size_t total) override { body_.reserve(total); }
  void writeInPlace(std::size_t size, const std::function<void(char*)>& fill) override {
    const std::size_t at = body_.size();
    body_.resize(at + size);
    fill(body_.data() + at);
  }

 private:
  std::string& body_;
};

// One POST of "a=<10,000,000 digits>&b=1" from its bytes to its framed answer:
// the head parsed, the content type found URL-encoded, the form decoded, the
// value refused and quoted, escaped, into the error page, and the head framed
// before the body, which is sent from where it is. Range(0): the answer's memory is fresh for each
// request, as mapped by the allocator with the service's settings; 1: kept.
void BM_PageFromLargePost(benchmark::State& state) {
  const bool fresh = state.range(0) == 0;
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);  // as the service sets it
  const std::string body = "a=" + std::string(10'000'000, '7') + "&b=1";
  const std::string bytes =
      "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  http::RequestHead head;
  http::Form form;
  http::Request request{head, form};
  std::string answer;
  std::string out;
  for (auto _ : state) {
    if (fresh) {
      std::string().swap(answer);
      std::string().swap(out);
    }
    answer.clear();
    out.clear();
    const http::HeadResult parsed = http::parseRequestHead(bytes, head);
    request.reset();
    request.formBody = http::formBodyOf(head);
    request.body = std::string_view(bytes).substr(parsed.length);
    AnswerBodyWriter writer(answer);
    calc::homePage(writer, request);
    http::appendResponseHead(out, {}, answer);
    benchmark::DoNotOptimize(out.data());
    benchmark::DoNotOptimize(answer.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_PageFromLargePost)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
