// SPDX-License-Identifier: Apache-2.0
#pragma once
// Which request bodies the form reads, decided from the head when the
// request is planned, and the largest body it decodes.

#include <cstddef>
#include <string_view>

#include "http/head/parsed_head.hpp"

namespace http {

// Largest URL-encoded body that is decoded; one byte more is "http: POST too large".
inline constexpr std::size_t maxFormBodyBytes = 10 * 1024 * 1024;

// What the form makes of a request's body, decided once from its head when
// the request is planned.
struct FormBody {
  bool reads = false;      // POST, PUT or PATCH with a URL-encoded content type
  std::string_view error;  // POST, PUT or PATCH whose content type is malformed
};

// What the form makes of the body of the request with this head: it reads it
// when the method is POST, PUT or PATCH and the content type is a well-formed
// application/x-www-form-urlencoded one; for those methods a malformed content
// type is the form's error. The content type is parsed here, once per request,
// when the request is planned; the plan hands the answer to request.formBody.
FormBody formBodyOf(const RequestHead& head);

}  // namespace http
