// SPDX-License-Identifier: Apache-2.0
#pragma once
// Parsing of a Content-Type value into its media type and parameters.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

// A Content-Type value read: its media type and parameters, or why it is malformed.
struct MediaType {
  std::string type;  // lower-cased, e.g. "application/x-www-form-urlencoded"
  std::vector<std::pair<std::string, std::string>> params;  // names lower-cased
  std::string_view error;  // empty, or one of the "mime: ..." texts
};

// Reads a Content-Type value.
MediaType parseMediaType(std::string_view contentType);

}  // namespace http
