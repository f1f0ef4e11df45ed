// SPDX-License-Identifier: Apache-2.0
// Decodes arbitrary bytes as URL-encoded pairs and checks the form against a
// reference decoder of its own, a byte at a time in one pass (fields,
// first(), values() and the error), and that every decoded field survives
// encoding and decoding again, and add(), unchanged; that a text looked at in
// pieces as it arrives gives the same error, and that each width of blocks
// the processor has finds the same first bad escape.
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
#include "http/text/escape_scan.hpp"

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

using Fields = std::vector<std::pair<std::string, std::string>>;

// The value of a hexadecimal digit, found by its place among the digits
// rather than by ranges of bytes; -1 for any other byte.
int digitValue(char c) {
  constexpr std::string_view digits = "0123456789abcdef0123456789ABCDEF";
  const std::size_t at = digits.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at % 16);
}

// What the reference makes of a text: its fields, and the text of its first
// bad escape (when `anyBad`).
struct Reference {
  Fields fields;
  bool anyBad = false;
  std::string bad;
};

// The reference decoder: one pass over the whole text, a byte at a time,
// with nothing split or searched ahead. A separator ends the piece, which is
// a field unless it was empty or held a bad escape; the first "=" of a piece
// moves from its name to its value.
Reference referenceDecode(std::string_view text) {
  Reference out;
  std::string name;
  std::string value;
  bool pieceHasBytes = false;
  bool inValue = false;
  bool pieceBad = false;
  const auto endPiece = [&] {
    if (pieceHasBytes && !pieceBad) out.fields.emplace_back(name, value);
    name.clear();
    value.clear();
    pieceHasBytes = inValue = pieceBad = false;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '&' || c == ';') {
      endPiece();
      continue;
    }
    pieceHasBytes = true;
    if (c == '=' && !inValue) {
      inValue = true;
      continue;
    }
    std::string& into = inValue ? value : name;
    if (c != '%') {
      into += c == '+' ? ' ' : c;
      continue;
    }
    const int high = i + 1 < text.size() ? digitValue(text[i + 1]) : -1;
    const int low = i + 2 < text.size() ? digitValue(text[i + 2]) : -1;
    if (high >= 0 && low >= 0) {
      into += static_cast<char>(high * 16 + low);
      i += 2;
      continue;
    }
    pieceBad = true;
    if (out.anyBad) continue;
    // The "%" and the bytes after it, at most two, that are still in its
    // name or value.
    out.anyBad = true;
    out.bad = "%";
    for (std::size_t k = i + 1; k < text.size() && k < i + 3; ++k) {
      const char d = text[k];
      if (d == '&' || d == ';' || (d == '=' && !inValue)) break;
      out.bad += d;
    }
  }
  endPiece();
  return out;
}

Fields fieldsOf(const http::Form& form) {
  Fields out;
  for (const http::Form::Field& field : form.fields()) out.emplace_back(field.name, field.value);
  return out;
}

void checkAgainstReference(std::string_view text) {
  http::Form form;
  std::string error = http::decodePairs(text, form);
  const Reference reference = referenceDecode(text);
  const std::string& bad = reference.bad;
  const Fields& expected = reference.fields;

  if (reference.anyBad == error.empty()) std::abort();
  if (reference.anyBad) {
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
