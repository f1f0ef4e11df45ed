// SPDX-License-Identifier: Apache-2.0
// Arbitrary bytes through the head search, the parser and the checks on a
// parsed head; every view must lie inside the input or the decoded path, and
// moved onto a copy of the input, at the same place inside the copy.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "http/head/request_head.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

bool inside(std::string_view part, std::string_view whole) {
  // An empty view may hold a null pointer or point anywhere, so its position is not compared.
  if (part.empty()) return true;
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  static http::RequestHead head;

  const std::size_t end = http::findHeadEnd(bytes);
  check(end == std::string_view::npos || (end >= 2 && end <= size));
  // A search resumed three bytes before a shorter search's end finds the same end.
  if (size > 4) {
    const std::size_t half = size / 2;
    const std::size_t first = http::findHeadEnd(bytes.substr(0, half));
    if (first == std::string_view::npos) {
      check(http::findHeadEnd(bytes, half >= 3 ? half - 3 : 0) == end);
    }
  }

  // A search that goes on where a parse of the first bytes stopped finds the
  // end and counts the line feeds a search from the start does.
  if (size > 1) {
    http::HeadSearch fresh;
    const std::size_t freshEnd = http::findHeadEnd(bytes, fresh);
    http::HeadSearch search;
    const std::string_view prefix = bytes.substr(0, size / 2);
    if (http::parseRequestHead(prefix, head, search).status != http::HeadStatus::complete) {
      check(http::findHeadEnd(bytes, search) == freshEnd);
      check(search.lineFeeds == fresh.lineFeeds && search.firstLineFeed == fresh.firstLineFeed);
    }
  }

  const http::HeadResult result = http::parseRequestHead(bytes, head);
  if (result.status != http::HeadStatus::complete) return 0;
  check(result.length <= size);
  check(end != std::string_view::npos && result.length == end);

  for (std::string_view part :
       {head.method, head.target, head.scheme, head.authority, head.rawPath, head.query}) {
    check(inside(part, bytes));
  }
  check(inside(head.path, bytes) || inside(head.path, head.decodedPath));
  check(!head.method.empty() && !head.target.empty());
  for (const http::Header& h : head.headers) {
    check(inside(h.name, bytes) && inside(h.value, bytes));
    check(!h.name.empty());
  }

  const http::Framing framing = http::requestFraming(head);
  if (!framing.ok) check(framing.kind == http::BodyKind::none);
  (void)http::refusalReason(head);
  (void)http::wantsClose(head);

  auto viewsOf = [](http::RequestHead& h) {
    std::vector<std::string_view*> views = {&h.method,  &h.target, &h.scheme, &h.authority,
                                            &h.rawPath, &h.path,   &h.query};
    for (http::Header& field : h.headers) {
      views.push_back(&field.name);
      views.push_back(&field.value);
    }
    return views;
  };
  std::vector<std::string_view> before;
  for (const std::string_view* view : viewsOf(head)) before.push_back(*view);
  const std::string copy(bytes);
  head.rebase(bytes, copy.data());
  const std::vector<std::string_view*> after = viewsOf(head);
  check(after.size() == before.size());
  for (std::size_t i = 0; i < before.size(); ++i) {
    const std::string_view was = before[i];
    const std::string_view now = *after[i];
    check(now.size() == was.size());
    const auto at = reinterpret_cast<std::uintptr_t>(was.data());
    const auto begin = reinterpret_cast<std::uintptr_t>(bytes.data());
    if (was.data() != nullptr && at >= begin && at + was.size() <= begin + bytes.size()) {
      check(now.data() == copy.data() + (was.data() - bytes.data()));
    } else {
      check(now.data() == was.data());
    }
  }
  return 0;
}
