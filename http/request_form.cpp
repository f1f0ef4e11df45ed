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
constexpr std::string_view defaultContentType = "application/octet-stream";

bool readsBodyMethod(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

std::string_view contentTypeOf(const Request& request) {
  std::string_view value = request.header("Content-Type");
  return value.empty() ? defaultContentType : value;
}

// The body's part of parseForm: the body goes into request.form; returns the
// error, if any. The content type is parsed here only when formReadsBody has
// not already found it URL-encoded.
std::string decodeBody(Request& request) {
  if (!request.formBody) {
    MediaType mediaType = parseMediaType(contentTypeOf(request));
    if (!mediaType.error.empty()) return std::string(mediaType.error);
    if (mediaType.type != urlEncoded) return {};
  }
  if (!request.bodyError.empty()) return request.bodyError;
  if (request.body.size() > maxFormBodyBytes) return std::string(postTooLarge);
  return decodePairs(request.body, request.form);
}

}  // namespace

bool formReadsBody(Request& request) {
  if (!readsBodyMethod(request.method)) return false;
  MediaType mediaType = parseMediaType(contentTypeOf(request));
  request.formBody = mediaType.error.empty() && mediaType.type == urlEncoded;
  return request.formBody;
}

const std::string& parseForm(Request& request) {
  if (request.formParsed) return request.formError;
  request.formParsed = true;
  std::string error;
  if (readsBodyMethod(request.method)) error = decodeBody(request);
  std::string queryError = decodePairs(request.query, request.form);
  if (error.empty()) error = std::move(queryError);
  request.formError = std::move(error);
  return request.formError;
}

void Request::reset() {
  body = {};
  bodyError.clear();
  formBody = false;
  form.clear();
  formError.clear();
  formParsed = false;
}

}  // namespace http
