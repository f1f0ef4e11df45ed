// SPDX-License-Identifier: Apache-2.0
#pragma once
// The request as the handler sees it: a view of its parsed head, its body,
// and the form decoded from them.

#include <span>
#include <string>
#include <string_view>

#include "http/head/message.hpp"
#include "http/head/parsed_head.hpp"
#include "http/request/form_body.hpp"
#include "http/text/escape_scan.hpp"

namespace http {

class Form;

// One request, handed to the handler. The views point into the connection's
// buffers and stay valid until the handler returns.
struct Request {
  // `parsedHead` and `decodedForm` are held beside the request by whoever
  // serves it, and must outlive it; the request views the head as it is now
  // and after every later parse or rebase.
  Request(const RequestHead& parsedHead, Form& decodedForm) : head(parsedHead), form(decodedForm) {}

  const RequestHead& head;

  std::string_view method() const { return head.method; }
  std::string_view target() const { return head.target; }  // as sent
  std::string_view path() const { return head.path; }      // percent-decoded
  std::string_view query() const { return head.query; }    // raw, without "?"
  std::span<const Header> headers() const { return head.headers; }
  // The value of the first header called `name` (any case), or empty.
  std::string_view header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
  bool atLeast11() const { return head.atLeast11(); }

  // The body as the server has read it for the form decoder. The server fills
  // these before the handler runs whenever formBody.reads; bodyError is the
  // server's text for a failed read.
  std::string_view body;
  std::string bodyError;
  // What the server found of the body's escapes while it read it.
  EscapeScan bodyEscapes;
  // Set from the request's plan; parseForm goes by it and never looks at the
  // content type itself.
  FormBody formBody;

  // Filled once by parseForm (request_form.hpp).
  Form& form;
  std::string formError;
  bool formParsed = false;

  // Forgets the body and the form, for the next request.
  void reset();
};

}  // namespace http
