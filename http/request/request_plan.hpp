// SPDX-License-Identifier: Apache-2.0
#pragma once
// What the server does with one request, decided once from its head: who
// answers, what becomes of the body, and how the connection goes on. Pure
// functions over the parsed head; the connection carries the plan out.

#include <cstddef>
#include <cstdint>
#include <string>

#include "http/answer/response.hpp"
#include "http/body/body_reader.hpp"
#include "http/head/parsed_head.hpp"
#include "http/request/request.hpp"
#include "http/request/router.hpp"

namespace http {

// An unread body rest of this many bytes or more is not read before the
// response; a smaller one is read and dropped, up to one byte more than this.
inline constexpr std::uint64_t unreadBodyLimit = 256 * 1024;
// A body sent with OPTIONS * is dropped up to this many bytes.
inline constexpr std::uint64_t optionsBodyLimit = 4096;

// Who answers a request.
enum class Route {
  handler,            // the handler registered for its path
  redirect,           // 301 to the cleaned path
  notFound,           // 404: no handler for the path
  options,            // OPTIONS *: 200 with an empty body
  asterisk,           // any other method with "*": 400 without a body
  refused,            // 400 with a reason: Host or header characters
  badFraming,         // the plain 400: a body that could be read two ways
  expectationFailed,  // 417: an Expect that is not 100-continue
};

// What becomes of the body before the answer goes out.
enum class BodyUse {
  none,        // nothing is read now (see settleRest for what is left)
  forHandler,  // read whole for the handler's form, up to the form limit
  drop,        // read and dropped, up to a limit
};

// How the connection goes on after the answer.
enum class After { keep, close, closeAfterPause };

// What the server does with one request, made once from its head.
struct Plan {
  Route route = Route::handler;
  const Handler* handler = nullptr;
  std::string_view refusal;  // for Route::refused
  std::string cleaned;       // for Route::redirect: the cleaned path
  Framing framing;
  bool interim = false;  // the client waits for 100 Continue before its body
  BodyUse body = BodyUse::none;
  std::uint64_t bodyLimit = 0;  // data bytes read at most, one more than allowed
  FormBody formBody;            // for Route::handler: what its form makes of the body
  // The answer's status and connection fields as the head calls for them;
  // the answer's own head starts as a copy (the plan is not changed).
  ResponseHead response;
};

// The plan for a complete head. For a handler's request it decides, from the
// method and the content type, whether the form reads the body.
Plan planRequest(const RequestHead& head, const Router& router);

// What to do with a body rest that the handler did not read.
struct Settle {
  bool drop = false;  // read and drop it, up to dropLimit bytes
  std::uint64_t dropLimit = 0;
  After after = After::keep;
};
Settle settleRest(const Plan& plan, const BodyReader& body);

// How the connection goes on after a body was read or dropped to its end,
// its limit or a failure (dropping an OPTIONS body or a rest).
After afterDrop(BodyReader::Status status, bool failed);

// How the connection goes on after a request's answer, decided once, before
// the answer is framed: from the plan (the client asked to close, or the
// route's answer closes), from what became of the request's body (`body`:
// what dropping it or leaving its rest calls for, see afterDrop and
// settleRest; `bodyDone`: it was read to its end), and from whether the
// answer's framing can end its body only by closing.
After keepOrClose(const Plan& plan, After body, bool bodyDone, bool framingCloses);

// The answers the server writes itself (redirect, not found): the response's
// fields, extra header lines and body.
void writeOwnAnswer(const Plan& plan, const RequestHead& head, ResponseHead& response,
                    std::string& extraHeaders, std::string& body, std::string& location);

}  // namespace http
