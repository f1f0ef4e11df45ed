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

// Compares two header names without regard to ASCII case.
bool equalsIgnoreCase(std::string_view a, std::string_view b);

// The decoded form of one request: every name with its values in order, the
// body's pairs before the query string's. Stored flat, in arrival order, so
// that clearing it keeps its memory for the next request.
class Form {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  void add(std::string name, std::string value);
  void clear() { fields_.clear(); }
  // Number of fields the form can hold without growing.
  std::size_t capacity() const { return fields_.capacity(); }

  // The first value of `name` (matched byte for byte), or null when the form
  // does not hold it.
  const std::string* first(std::string_view name) const;
  // Every value of `name`, in order.
  std::vector<std::string_view> values(std::string_view name) const;
  bool contains(std::string_view name) const { return first(name) != nullptr; }
  const std::vector<Field>& fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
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
