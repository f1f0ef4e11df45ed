#pragma once
// Decoding of URL-encoded form data from the query string and the body.

#include <cstddef>
#include <string>
#include <string_view>

#include "http/request.hpp"

namespace http {

// Largest URL-encoded body that is decoded; one byte more is "http: POST too large".
inline constexpr std::size_t maxFormBodyBytes = 10 * 1024 * 1024;

// Checks the pairs of `text` ("&" and ";" separated, "+" and "%XX" escapes)
// and appends the text to `form`, which views it from then on: `text` must
// stay valid until the form is cleared. Returns the text of the first bad
// escape, or empty when every piece decodes; pieces with a bad escape are
// left out of the form.
std::string decodePairs(std::string_view text, Form& form);

// True when decoding this request's form reads its body: the method is POST,
// PUT or PATCH and the content type is a well-formed
// application/x-www-form-urlencoded one. The server uses it to have the body
// ready (request.body, request.bodyError) before the handler runs.
bool formReadsBody(const Request& request);

// Hands the request's body (when formReadsBody) and query string to
// request.form once and returns the error text (empty when none). Later calls
// return the same error. The form views both, so they must outlive its use.
const std::string& parseForm(Request& request);

}  // namespace http
