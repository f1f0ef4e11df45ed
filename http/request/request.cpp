// SPDX-License-Identifier: Apache-2.0
// The request's header lookups, by name without regard to case.
#include "http/request/request.hpp"

namespace http {

std::string_view Request::header(std::string_view name) const {
  for (const Header& h : head.headers) {
    if (equalsIgnoreCase(h.name, name)) return h.value;
  }
  return {};
}

bool Request::hasHeader(std::string_view name) const {
  for (const Header& h : head.headers) {
    if (equalsIgnoreCase(h.name, name)) return true;
  }
  return false;
}

}  // namespace http
