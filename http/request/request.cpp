// SPDX-License-Identifier: Apache-2.0
// The request's header lookups, by name without regard to case, and its
// reset for the next request.
#include "http/request/request.hpp"

#include "http/form/form.hpp"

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

void Request::reset() {
  body = {};
  bodyError.clear();
  bodyEscapes = {};
  formBody = {};
  form.clear();
  formError.clear();
  formParsed = false;
}

}  // namespace http
