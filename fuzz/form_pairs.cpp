// SPDX-License-Identifier: Apache-2.0
// Decodes arbitrary bytes as URL-encoded pairs and checks the form against a
// plain eager decoder (fields, first(), values() and the error), and that every
// decoded field survives encoding and decoding again, and add(), unchanged;
// that a text looked at in pieces as it arrives gives the same error, and
// that each width of blocks the processor has finds the same first bad escape.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/form/form.hpp"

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

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes `raw` byte by byte; on a bad escape sets `bad` to it (at most three
// bytes of `raw`) and returns false.
bool unescape(std::string_view raw, std::string& out, std::string_view& bad) {
  out.clear();
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '+') {
      out += ' ';
    } else if (raw[i] != '%') {
      out += raw[i];
    } else if (i + 2 < raw.size() && hexDigit(raw[i + 1]) >= 0 && hexDigit(raw[i + 2]) >= 0) {
      out += static_cast<char>(hexDigit(raw[i + 1]) * 16 + hexDigit(raw[i + 2]));
      i += 2;
    } else {
      bad = raw.substr(i, 3);
      return false;
    }
  }
  return true;
}

using Fields = std::vector<std::pair<std::string, std::string>>;

// Every piece decoded at once; the text of the first bad escape in `bad`.
Fields referenceDecode(std::string_view text, std::string& bad) {
  Fields fields;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = start;
    while (end < text.size() && text[end] != '&' && text[end] != ';') ++end;
    std::string_view piece = text.substr(start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    std::size_t equals = piece.find('=');
    std::string_view rawValue =
        equals == std::string_view::npos ? std::string_view{} : piece.substr(equals + 1);
    std::string name;
    std::string value;
    std::string_view badHere;
    if (unescape(piece.substr(0, equals), name, badHere) && unescape(rawValue, value, badHere)) {
      fields.emplace_back(std::move(name), std::move(value));
    } else if (bad.empty()) {
      bad = badHere;
    }
  }
  return fields;
}

Fields fieldsOf(const http::Form& form) {
  Fields out;
  for (const http::Form::Field& field : form.fields()) out.emplace_back(field.name, field.value);
  return out;
}

void checkAgainstReference(std::string_view text) {
  http::Form form;
  std::string error = http::decodePairs(text, form);
  std::string bad;
  Fields expected = referenceDecode(text, bad);

  if (bad.empty() != error.empty()) std::abort();
  if (!bad.empty()) {
    // The quoting itself is the same function either way; what is checked
    // here is which bytes are quoted.
    http::Form scratch;
    std::string alone = "x=" + bad;
    if (http::decodePairs(alone, scratch) != error) std::abort();
    if (error.compare(0, errorPrefix.size(), errorPrefix) != 0 || error.back() != '"') {
      std::abort();
    }
  }
  if (fieldsOf(form) != expected) std::abort();

  std::set<std::string> names{"a", "b", ""};
  for (const auto& field : expected) {
    if (names.size() >= 64) break;
    names.insert(field.first);
  }
  for (const std::string& name : names) {
    std::vector<std::string> values;
    for (const auto& field : expected) {
      if (field.first == name) values.push_back(field.second);
    }
    const std::string_view* first = form.first(name);
    if (values.empty() != (first == nullptr)) std::abort();
    if (first != nullptr && *first != values.front()) std::abort();
    if (form.first(name) != first) std::abort();
    if (form.values(name) != values) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  checkAgainstReference(text);
  // Repeated behind a name, for long values with escapes at every offset of
  // the sixteen-byte blocks.
  std::string longText = "v=";
  for (int i = 0; i < 3; ++i) longText.append(text);
  checkAgainstReference(longText);
  for (std::string_view t : {text, std::string_view(longText)}) {
    const std::size_t narrow = http::findBadEscape(t, 0, http::VectorWidth::portable);
    for (http::VectorWidth blocks : {http::VectorWidth::avx512, http::VectorWidth::avx2}) {
      if (http::processorHas(blocks) && http::findBadEscape(t, 0, blocks) != narrow) std::abort();
    }
  }

  http::Form form;
  http::decodePairs(text, form);
  Fields fields = fieldsOf(form);
  if (fields.size() > size) std::abort();
  http::Form added;
  for (const auto& [name, value] : fields) {
    http::Form again;
    std::string encoded = encode(name) + "=" + encode(value);
    if (!http::decodePairs(encoded, again).empty()) std::abort();
    if (fieldsOf(again) != Fields{{name, value}}) std::abort();
    added.add(name, value);
  }
  if (fieldsOf(added) != fields) std::abort();

  // The text looked at as it arrives, in pieces cut where its own bytes say,
  // gives the error of the whole.
  http::EscapeScan scan;
  for (std::size_t at = 0; at < longText.size();) {
    at = std::min(longText.size(), at + 1 + static_cast<unsigned char>(longText[at]) % 97);
    scan.extend(std::string_view(longText).substr(0, at));
  }
  http::Form scanned;
  http::Form whole;
  if (http::decodePairs(longText, scanned, scan) != http::decodePairs(longText, whole)) {
    std::abort();
  }
  return 0;
}
