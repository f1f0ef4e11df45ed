// SPDX-License-Identifier: Apache-2.0
// The form's body policy: the method and the parsed content type.
#include "http/request/form_body.hpp"

#include <string_view>

#include "http/head/media_type.hpp"

namespace http {

namespace {

constexpr std::string_view urlEncoded = "application/x-www-form-urlencoded";

bool readsBodyMethod(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

}  // namespace

FormBody formBodyOf(const RequestHead& head) {
  if (!readsBodyMethod(head.method)) return {};
  // No content type, or an empty one, is application/octet-stream: no form.
  const Header* contentType = head.facts.contentType;
  if (contentType == nullptr || contentType->value.empty()) return {};
  const MediaType mediaType = parseMediaType(contentType->value);
  FormBody body;
  body.error = mediaType.error;
  body.reads = body.error.empty() && mediaType.type == urlEncoded;
  return body;
}

}  // namespace http
