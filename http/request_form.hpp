#pragma once
// The form of a request: which bodies it reads, and its decoding, once per
// request, from the body and the query string.

#include <cstddef>
#include <string>

#include "http/request.hpp"

namespace http {

// Largest URL-encoded body that is decoded; one byte more is "http: POST too large".
inline constexpr std::size_t maxFormBodyBytes = 10 * 1024 * 1024;

// True when decoding this request's form reads its body: the method is POST,
// PUT or PATCH and the content type is a well-formed
// application/x-www-form-urlencoded one. The server uses it to have the body
// ready (request.body, request.bodyError) before the handler runs; the answer
// is noted in request.formBody for parseForm.
bool formReadsBody(Request& request);

// Hands the request's body (when the form reads it) and query string to
// request.form once and returns the error text (empty when none). Later calls
// return the same error. The form views both, so they must outlive its use.
const std::string& parseForm(Request& request);

}  // namespace http
