// HTML escaping of text: its size, in place, and appended to a string.
#include "http/html.hpp"

#include <algorithm>

namespace http {

// Escapes in two passes: one counts the escaped size so that the string grows once, the other
// writes into that space. Both must treat the same characters with the same lengths, or the copy
// overruns the string or leaves zero bytes at its end.
std::size_t escapedHtmlSize(std::string_view text) {
  std::size_t size = text.size();
  for (char c : text) {
    // "&lt;" and "&gt;" add three bytes; "&amp;", "&#34;" and "&#39;" four.
    size += c == '<' || c == '>' ? 3 : c == '&' || c == '"' || c == '\'' ? 4 : 0;
  }
  return size;
}

// Needs escapedHtmlSize(text) writable bytes at `out`; returns the end of what it wrote, with no
// terminator.
char* copyEscapedHtml(char* out, std::string_view text) {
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
    // Plain bytes go out in runs: "a<b" writes "a", "&lt;", then "b" after the loop.
    out = std::copy(text.data() + plainFrom, text.data() + i, out);
    out = std::copy(reference.begin(), reference.end(), out);
    plainFrom = i + 1;
  }
  return std::copy(text.data() + plainFrom, text.data() + text.size(), out);
}

void appendEscapedHtml(std::string& out, std::string_view text) {
  // An offset, since resize may move the buffer; for the same reason `text` must not view `out`.
  const std::size_t at = out.size();
  out.resize(at + escapedHtmlSize(text));
  copyEscapedHtml(out.data() + at, text);
}

}  // namespace http
