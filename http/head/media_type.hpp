// SPDX-License-Identifier: Apache-2.0
#pragma once
// Parsing of a Content-Type value into its media type and parameters.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

struct MediaType {
  std::string type;  // lower-cased, e.g. "application/x-www-form-urlencoded"
  std::vector<std::pair<std::string, std::string>> params;  // names lower-cased
  std::string_view error;  // empty, or one of the "mime: ..." texts
};

MediaType parseMediaType(std::string_view contentType);

}  // namespace http
