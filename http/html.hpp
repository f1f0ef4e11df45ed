#pragma once
// Escaping text for HTML.

#include <string>
#include <string_view>

namespace http {

// Appends `text` with & < > " and ' replaced by their HTML character references;
// every other byte is copied as it is.
void appendEscapedHtml(std::string& out, std::string_view text);

}  // namespace http
