#pragma once
// The request as the handler sees it, and the decoded form it carries.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace http {

// One header field as it stood in the request: name as sent, value without the
// white space around it. Both view the connection's buffer.
struct Header {
  std::string_view name;
  std::string_view value;
};

// ASCII letters A to Z as a to z; every other byte as it is.
constexpr char asciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

// Compares two header names without regard to ASCII case.
bool equalsIgnoreCase(std::string_view a, std::string_view b);

// The decoded form of one request: every name with its values in order, the
// body's pairs before the query string's. Stored flat, in arrival order;
// clearing it keeps the fields' memory for the next request's pairs.
class Form {
 public:
  struct Field {
    std::string name;
    std::string value;
    // A long value may wait here, still percent-encoded (and checked), until
    // it is first looked at; `value` then holds it decoded.
    std::string_view encoded;
    bool pending = false;
  };

  void add(std::string name, std::string value);
  // A new last field to fill in place (its strings empty, their memory kept
  // from an earlier request); dropLast() takes it back.
  Field& open();
  void dropLast() { --size_; }
  void clear() { size_ = 0; }
  // Frees the fields' memory when it is more than `maxBytes`.
  void trim(std::size_t maxBytes);
  // Bytes held by the fields' strings, in use or not.
  std::size_t heldBytes() const;

  // The first value of `name` (matched byte for byte), or null when the form
  // does not hold it.
  const std::string* first(std::string_view name) const;
  // Every value of `name`, in order.
  std::vector<std::string_view> values(std::string_view name) const;
  std::span<const Field> fields() const;

 private:
  static const std::string& decoded(Field& field);

  // Mutable: a pending value is decoded by the first lookup that reaches it.
  mutable std::vector<Field> fields_;  // the first size_ are in use
  std::size_t size_ = 0;
};

// One request, handed to the handler. The views point into the connection's
// buffers and stay valid until the handler returns.
struct Request {
  std::string_view method;
  std::string_view target;  // the request target as sent
  std::string_view path;    // percent-decoded path of the target
  std::string_view query;   // raw query string, without "?"
  int versionMajor = 1;
  int versionMinor = 1;
  std::span<const Header> headers;

  // The body as the server has read it for the form decoder. The server fills
  // these before the handler runs whenever the form decoder will read the body
  // (see formReadsBody); bodyError is the server's text for a failed read.
  std::string_view body;
  std::string bodyError;

  // Filled once by parseForm (http/form.hpp).
  Form form;
  std::string formError;
  bool formParsed = false;

  // The value of the first header called `name` (any case), or empty.
  std::string_view header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
  bool atLeast11() const { return versionMajor > 1 || (versionMajor == 1 && versionMinor >= 1); }
};

}  // namespace http
