#pragma once
// Decoding of URL-encoded form data from the query string and the body.

#include <cstddef>
#include <string>
#include <string_view>

#include "http/request.hpp"

namespace http {

// Largest URL-encoded body that is decoded; one byte more is "http: POST too large".
inline constexpr std::size_t maxFormBodyBytes = 10 * 1024 * 1024;

// Decodes the pairs of `text` ("&" and ";" separated, "+" and "%XX" escapes)
// and appends them to `form`. Returns the text of the first bad escape, or
// empty when every piece decoded.
std::string decodePairs(std::string_view text, Form& form);

// The same, except that values longer than deferredValueBytes are only
// checked here and decoded when first looked up: the form then views `text`,
// which must outlive its use (parseForm does this for the request body).
std::string decodePairsDeferred(std::string_view text, Form& form);
inline constexpr std::size_t deferredValueBytes = 4096;

// Decodes `encoded`, whose escapes are known to be well formed, into `out`.
void decodeEscaped(std::string_view encoded, std::string& out);

// True when decoding this request's form reads its body: the method is POST,
// PUT or PATCH and the content type is a well-formed
// application/x-www-form-urlencoded one. The server uses it to have the body
// ready (request.body, request.bodyError) before the handler runs.
bool formReadsBody(const Request& request);

// Decodes the request's form once into request.form and returns the error
// text (empty when none). Later calls return the same error.
const std::string& parseForm(Request& request);

}  // namespace http
