#pragma once
// The request as the handler sees it: its line, header fields, body and the
// form decoded from them.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "http/message.hpp"

namespace http {

class Form;

// One request, handed to the handler. The views point into the connection's
// buffers and stay valid until the handler returns.
struct Request {
  // `decodedForm` is where the form is decoded: it is held beside the
  // request by whoever serves it, and must outlive it.
  explicit Request(Form& decodedForm) : form(decodedForm) {}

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
  // Set by formReadsBody when the form reads the body: the content type was
  // found to be URL-encoded, and parseForm need not parse it again.
  bool formBody = false;

  // Filled once by parseForm (http/request_form.hpp).
  Form& form;
  std::string formError;
  bool formParsed = false;

  // The value of the first header called `name` (any case), or empty.
  std::string_view header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
  bool atLeast11() const { return http::atLeast11(versionMajor, versionMinor); }

  // Forgets the body and the form, for the next request. Defined with the
  // form's decoding (http/request_form.cpp).
  void reset();
};

}  // namespace http
