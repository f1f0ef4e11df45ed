// Which bodies a request's form reads, and the decoding of the form from the
// body and the query string, the body's values first.
#include "http/request_form.hpp"

#include <string_view>
#include <utility>

#include "http/form.hpp"
#include "http/media_type.hpp"

namespace http {

namespace {

constexpr std::string_view postTooLarge = "http: POST too large";
constexpr std::string_view urlEncoded = "application/x-www-form-urlencoded";

bool readsBodyMethod(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

// The body's part of parseForm: the body goes into request.form; returns the
// error, if any.
std::string decodeBody(Request& request) {
  if (!request.formBody.reads) return std::string(request.formBody.error);
  if (!request.bodyError.empty()) return request.bodyError;
  if (request.body.size() > maxFormBodyBytes) return std::string(postTooLarge);
  return decodePairs(request.body, request.form);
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

const std::string& parseForm(Request& request) {
  if (request.formParsed) return request.formError;
  request.formParsed = true;
  std::string error = decodeBody(request);
  std::string queryError = decodePairs(request.query(), request.form);
  if (error.empty()) error = std::move(queryError);
  request.formError = std::move(error);
  return request.formError;
}

void Request::reset() {
  body = {};
  bodyError.clear();
  formBody = {};
  form.clear();
  formError.clear();
  formParsed = false;
}

}  // namespace http
