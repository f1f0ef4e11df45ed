// Decodes arbitrary bytes as URL-encoded pairs and checks that every decoded
// field survives encoding and decoding again unchanged, and that deferring
// the decoding of long values changes neither the fields nor the error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/form.hpp"

namespace {

constexpr std::string_view errorPrefix = "invalid URL escape \"";

std::string encode(std::string_view s) {
  constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    if ((b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' || b == '.') {
      out += c;
    } else if (b == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[b >> 4];
      out += hex[b & 0xf];
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  http::Form form;
  std::string error = http::decodePairs(text, form);

  if (!error.empty() && (error.compare(0, errorPrefix.size(), errorPrefix) != 0 ||
                         error.back() != '"' || error.size() <= errorPrefix.size())) {
    std::abort();
  }
  if (text.find('%') == std::string_view::npos && !error.empty()) std::abort();
  if (form.fields().size() > size) std::abort();

  for (const http::Form::Field& field : form.fields()) {
    http::Form again;
    std::string encoded = encode(field.name) + "=" + encode(field.value);
    if (!http::decodePairs(encoded, again).empty()) std::abort();
    if (again.fields().size() != 1) std::abort();
    if (again.fields()[0].name != field.name || again.fields()[0].value != field.value) {
      std::abort();
    }
  }
  // Long values: the input repeated behind a name, so that some pieces pass
  // the deferral threshold with escapes at every offset.
  if (size > 0) {
    std::string longText = "v=";
    while (longText.size() <= http::deferredValueBytes + 64) longText.append(text);
    http::Form eager;
    http::Form deferred;
    if (http::decodePairs(longText, eager) != http::decodePairsDeferred(longText, deferred)) {
      std::abort();
    }
    auto a = eager.fields();
    auto b = deferred.fields();
    if (a.size() != b.size()) std::abort();
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (a[i].name != b[i].name || a[i].value != b[i].value) std::abort();
    }
  }
  return 0;
}
