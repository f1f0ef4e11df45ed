// SPDX-License-Identifier: Apache-2.0
// The decoding of a request's form from the body and the query string, the
// body's values first.
#include "http/request/request_form.hpp"

#include <string_view>
#include <utility>

#include "http/form/form.hpp"

namespace http {

namespace {

constexpr std::string_view postTooLarge = "http: POST too large";
// The body's part of parseForm: the body goes into request.form; returns the
// error, if any.
std::string decodeBody(Request& request) {
  if (!request.formBody.reads) return std::string(request.formBody.error);
  if (!request.bodyError.empty()) return request.bodyError;
  if (request.body.size() > maxFormBodyBytes) return std::string(postTooLarge);
  return decodePairs(request.body, request.form, request.bodyEscapes);
}

}  // namespace

const std::string& parseForm(Request& request) {
  if (request.formParsed) return request.formError;
  request.formParsed = true;
  std::string error = decodeBody(request);
  std::string queryError = decodePairs(request.query(), request.form);
  if (error.empty()) error = std::move(queryError);
  request.formError = std::move(error);
  return request.formError;
}

}  // namespace http
