// Decodes arbitrary bytes as URL-encoded pairs and checks that every decoded
// field survives encoding and decoding again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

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
    std::vector<http::Form::Field> fields = again.fields();
    if (fields.size() != 1) std::abort();
    if (fields[0].name != field.name || fields[0].value != field.value) std::abort();
  }
  return 0;
}
