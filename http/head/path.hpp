// SPDX-License-Identifier: Apache-2.0
#pragma once
// Path cleaning and the Location of the redirect to a cleaned path.

#include <string>
#include <string_view>

namespace http {

// The lexically cleaned form of a decoded path: "/" in front, runs of "/"
// joined, "." and ".." segments resolved, a trailing "/" kept.
std::string cleanPath(std::string_view path);

// True when cleanPath(path) == path, found without building the cleaned path.
bool isCleanPath(std::string_view path);

// `path` escaped for use in a URL path: every byte but unreserved characters
// and "$&+,/:;=@" becomes %XX.
std::string escapePath(std::string_view path);

}  // namespace http
