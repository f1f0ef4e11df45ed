// SPDX-License-Identifier: Apache-2.0
#pragma once
// The form container, and decodePairs, which checks a URL-encoded text and
// hands it to a form.

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/text/escape_scan.hpp"

namespace http {

// The form of one request: the URL-encoded texts it was given, in order (the
// body's before the query string's), looked up in place. A text is split at
// "&" and ";" into pieces (empty ones skipped), a piece at its first "=" into
// name and value; "+" is a space and "%XX" a byte. A piece with a bad escape
// in its name or value is no field. Nothing is decoded until it is looked up,
// so that a text of any number of fields costs no memory per field; first()
// keeps the values it decoded until clear().
class Form {
 public:
  // One decoded field: its name and value.
  struct Field {
    std::string name;
    std::string value;
  };

  // Appends one field after the texts and fields already there.
  void add(std::string_view name, std::string_view value);
  // Forgets every text and field; the memory of the decoded values is kept
  // for the next request's.
  void clear();
  // Frees the memory the form holds, and forgets its contents, when it is
  // more than `maxBytes`.
  void trim(std::size_t maxBytes);
  // Bytes held by the form itself: decoded values and added fields, in use or
  // not. The texts it views are not counted.
  std::size_t heldBytes() const;

  // The first value of `name` (matched byte for byte against the decoded
  // name), or null when the form does not hold it. The value stays where it
  // is until clear(); asking again for the same name returns the same one.
  // A value without escapes in a viewed text is that text's own bytes: it is
  // decoded into a copy only when it holds escapes. A name that is not there
  // is looked for again each time.
  const std::string_view* first(std::string_view name) const;
  // Every value of `name`, in order, and every field, decoded anew per call.
  std::vector<std::string> values(std::string_view name) const;
  std::vector<Field> fields() const;

 private:
  friend std::string decodePairs(std::string_view text, Form& form, const EscapeScan& scanned);

  // One URL-encoded text: viewed (data set) or a stretch of owned_.
  struct Source {
    const char* data = nullptr;
    std::size_t begin = 0;  // in owned_, when data is null
    std::size_t size = 0;
    // Offset of the first "%" without two hexadecimal digits, or npos: only
    // pieces reaching it need to be checked when looked up.
    std::size_t firstBad = 0;
  };
  // A value decoded by first(): that of the piece whose name, nameSize bytes
  // decoded, starts at `at` in source `source`.
  struct Cached {
    std::size_t source = 0;
    std::size_t at = 0;
    std::size_t nameSize = 0;
    std::string_view value;  // the text's own bytes, or `decoded`
    std::string decoded;     // only for a value with escapes, or an added one
  };
  static constexpr std::size_t inlineSources = 2;
  static constexpr std::size_t inlineCached = 2;

  // Views `text`, which must stay valid until clear().
  void view(std::string_view text, std::size_t firstBad);
  void addSource(const Source& source);
  std::string_view textOf(const Source& source) const;
  const Source& source(std::size_t i) const;
  Source& source(std::size_t i);
  Cached& newCached() const;
  Cached& cached(std::size_t i) const;
  std::string_view textOf(std::size_t source) const { return textOf(this->source(source)); }

  std::array<Source, inlineSources> sources_{};
  std::vector<Source> moreSources_;
  std::size_t sourceCount_ = 0;
  std::string owned_;  // the added fields, percent-encoded, "&" between them

  // Mutable: first() fills the cache.
  mutable std::array<Cached, inlineCached> cached_;
  mutable std::vector<std::unique_ptr<Cached>> moreCached_;
  mutable std::size_t cachedCount_ = 0;
};

// Checks the pairs of `text` ("&" and ";" separated, "+" and "%XX" escapes)
// and appends the text to `form`, which views it from then on: `text` must
// stay valid until the form is cleared. Returns the text of the first bad
// escape, or empty when every piece decodes; pieces with a bad escape are
// left out of the form.
std::string decodePairs(std::string_view text, Form& form);
// The same for a text whose escapes were looked at as it arrived.
std::string decodePairs(std::string_view text, Form& form, const EscapeScan& scanned);

}  // namespace http
