// SPDX-License-Identifier: Apache-2.0
#pragma once
// The form of a request: its decoding, once per request, from the body (as
// the plan decided, see form_body.hpp) and the query string.

#include <cstddef>
#include <string>

#include "http/request/form_body.hpp"
#include "http/request/request.hpp"

namespace http {

// Hands the request's body (when request.formBody.reads) and query string to
// request.form once and returns the error text (empty when none). Later calls
// return the same error. The form views both, so they must outlive its use.
const std::string& parseForm(Request& request);

}  // namespace http
