// SPDX-License-Identifier: Apache-2.0
// The route table: registering a handler and finding the longest matching
// pattern for a path.
#include "http/request/router.hpp"

namespace http {

void Router::handle(std::string pattern, Handler handler) {
  routes_.push_back(Route{std::move(pattern), std::move(handler)});
}

const Handler* Router::find(std::string_view path) const {
  const Route* best = nullptr;
  for (const Route& route : routes_) {
    std::string_view p = route.pattern;
    bool match = (!p.empty() && p.back() == '/') ? path.starts_with(p) : path == p;
    if (match && (best == nullptr || p.size() > best->pattern.size())) best = &route;
  }
  return best ? &best->handler : nullptr;
}

}  // namespace http
