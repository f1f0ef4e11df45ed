#include "http/html.hpp"

namespace http {

void appendEscapedHtml(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size());
  std::size_t plainFrom = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::string_view reference;
    switch (text[i]) {
      case '&':
        reference = "&amp;";
        break;
      case '<':
        reference = "&lt;";
        break;
      case '>':
        reference = "&gt;";
        break;
      case '"':
        reference = "&#34;";
        break;
      case '\'':
        reference = "&#39;";
        break;
      default:
        continue;
    }
    out.append(text.substr(plainFrom, i - plainFrom));
    out.append(reference);
    plainFrom = i + 1;
  }
  out.append(text.substr(plainFrom));
}

}  // namespace http
