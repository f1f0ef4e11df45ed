#pragma once
// The form of a request: which bodies it reads, decided from the head, and
// its decoding, once per request, from the body and the query string.

#include <cstddef>
#include <string>

#include "http/parsed_head.hpp"
#include "http/request.hpp"

namespace http {

// Largest URL-encoded body that is decoded; one byte more is "http: POST too large".
inline constexpr std::size_t maxFormBodyBytes = 10 * 1024 * 1024;

// What the form makes of the body of the request with this head: it reads it
// when the method is POST, PUT or PATCH and the content type is a well-formed
// application/x-www-form-urlencoded one; for those methods a malformed content
// type is the form's error. The content type is parsed here, once per request,
// when the request is planned; the plan hands the answer to request.formBody.
FormBody formBodyOf(const RequestHead& head);

// Hands the request's body (when request.formBody.reads) and query string to
// request.form once and returns the error text (empty when none). Later calls
// return the same error. The form views both, so they must outlive its use.
const std::string& parseForm(Request& request);

}  // namespace http
