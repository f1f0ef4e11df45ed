// SPDX-License-Identifier: Apache-2.0
// Moving a parsed head's views from the bytes it was parsed from onto a copy.
#include "http/head/parsed_head.hpp"

#include <cstdint>

namespace http {

void RequestHead::rebase(std::string_view from, const char* to) {
  // Compared as addresses: the views may point into other objects entirely.
  const auto begin = reinterpret_cast<std::uintptr_t>(from.data());
  const std::uintptr_t end = begin + from.size();
  auto move = [begin, end, to](std::string_view& view) {
    const auto at = reinterpret_cast<std::uintptr_t>(view.data());
    if (view.data() == nullptr || at < begin || at > end || view.size() > end - at) return;
    view = std::string_view(to + (at - begin), view.size());
  };
  move(method);
  move(target);
  for (Header& header : headers) {
    move(header.name);
    move(header.value);
  }
  move(scheme);
  move(authority);
  move(rawPath);
  move(path);
  move(query);
}

}  // namespace http
