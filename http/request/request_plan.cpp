// SPDX-License-Identifier: Apache-2.0
// The plan of one request from its head, what becomes of an unread body
// rest, and the redirect and not-found answers the server writes itself.
#include "http/request/request_plan.hpp"

#include "http/answer/html.hpp"
#include "http/head/path.hpp"
#include "http/head/request_head.hpp"
#include "http/request/form_body.hpp"

namespace http {

namespace {

constexpr std::string_view notFoundBody = "404 page not found\n";
constexpr std::string_view htmlType = "text/html; charset=utf-8";

// The target "*": OPTIONS is answered by the server, any other method refused.
void planAsterisk(Plan& plan, const RequestHead& head, bool announced, bool askedClose) {
  // Without the drop, body stays BodyUse::none. A client that asked to close needs none, because
  // its connection ends after the answer anyway.
  if (head.method == "OPTIONS") {
    plan.route = Route::options;
    if (announced && !askedClose) {
      plan.body = BodyUse::drop;
      // With 4097, a body of exactly 4096 bytes can still reach its end, while a longer one stops
      // at the limit, which afterDrop turns into closeAfterPause.
      plan.bodyLimit = optionsBodyLimit + 1;
    }
  } else {
    plan.route = Route::asterisk;
    plan.response.status = Status::badRequest;
    if (plan.response.http11) plan.response.close = true;
  }
}

}  // namespace

// The checks run in order and the first that settles the route returns. The connection fields are
// filled before them, so an early return carries them too.
Plan planRequest(const RequestHead& head, const Router& router) {
  Plan plan;
  const HeadFacts& facts = head.facts;
  plan.framing = facts.framing;
  const bool askedClose = wantsClose(head);
  ResponseHead& response = plan.response;
  response.http11 = head.atLeast11();
  response.headRequest = head.method == "HEAD";
  // For HTTP/1.0, wantsClose is false only when the keep-alive token is there and no close token
  // is, so this is true only for a client that asked to stay.
  response.keepAlive10 = !response.http11 && !askedClose;
  response.close = askedClose;

  if (!plan.framing.ok) {
    plan.route = Route::badFraming;
    return plan;
  }
  if (!facts.refusal.empty()) {
    plan.route = Route::refused;
    plan.refusal = facts.refusal;
    return plan;
  }
  const bool announced = announcesBody(plan.framing);
  if (facts.expect && !facts.expect->value.empty()) {
    if (!expectsContinue(facts.expect->value)) {
      plan.route = Route::expectationFailed;
      response.status = Status::expectationFailed;
      response.close = true;
      return plan;
    }
    plan.interim = response.http11 && announced;
  }

  if (head.target == "*") {
    planAsterisk(plan, head, announced, askedClose);
    return plan;
  }
  // isCleanPath spares most requests building a string; the comparison below decides, so a path
  // that cleaning leaves unchanged is not redirected.
  if (head.method != "CONNECT" && !isCleanPath(head.path)) {
    plan.cleaned = cleanPath(head.path);
    if (plan.cleaned != head.path) {
      plan.route = Route::redirect;
      return plan;
    }
  }
  // An empty path, as CONNECT host:port has, skips the lookup and ends as not found. The pointer
  // leads into the router's own table, so the router must outlive the plan and gain no routes
  // meanwhile.
  plan.handler = head.path.starts_with('/') ? router.find(head.path) : nullptr;
  if (!plan.handler) {
    plan.route = Route::notFound;
    return plan;
  }
  plan.route = Route::handler;
  plan.formBody = formBodyOf(head);
  if (plan.formBody.reads && announced) {
    plan.body = BodyUse::forHandler;
    // The extra byte lets decodeBody tell a body that is too large from one of exactly 10 MiB,
    // instead of decoding a cut-off form.
    plan.bodyLimit = maxFormBodyBytes + 1;
  }
  return plan;
}

Settle settleRest(const Plan& plan, const BodyReader& body) {
  Settle settle;
  if (body.done()) return settle;
  if (plan.response.close) {
    settle.after = After::close;
  } else if (body.interimPending()) {
    // The client may never send a body it was not asked for.
    settle.after = After::close;
  } else if (!body.chunked() && body.remaining() >= unreadBodyLimit) {
    settle.after = After::closeAfterPause;
  } else {
    settle.drop = true;
    settle.dropLimit = unreadBodyLimit + 1;
  }
  return settle;
}

After afterDrop(BodyReader::Status status, bool failed) {
  if (failed) return After::close;
  if (status == BodyReader::Status::limit) return After::closeAfterPause;
  return status == BodyReader::Status::done ? After::keep : After::close;
}

After keepOrClose(const Plan& plan, After body, bool bodyDone, bool framingCloses) {
  // Tested first so that the pause survives even when another reason also calls for closing.
  if (body == After::closeAfterPause) return After::closeAfterPause;
  if (body == After::close || !bodyDone || plan.response.close || framingCloses) {
    return After::close;
  }
  return After::keep;
}

void writeOwnAnswer(const Plan& plan, const RequestHead& head, ResponseHead& response,
                    std::string& extraHeaders, std::string& body, std::string& location) {
  if (plan.route == Route::notFound) {
    response.status = Status::notFound;
    response.contentType = "text/plain; charset=utf-8";
    extraHeaders.append("X-Content-Type-Options: nosniff\r\n");
    body.append(notFoundBody);
    return;
  }
  if (plan.route != Route::redirect) return;
  response.status = Status::movedPermanently;
  location.clear();
  if (!head.scheme.empty()) location.append(head.scheme).append("://").append(head.authority);
  // The cleaned path is percent-decoded and must be escaped again, while the query is still raw
  // and goes in as sent: "/b" with query "x=1" gives "/b?x=1".
  location.append(escapePath(plan.cleaned));
  if (!head.query.empty()) location.append("?").append(head.query);
  extraHeaders.append("Location: ").append(location).append("\r\n");
  if (head.method == "GET" || head.method == "HEAD") response.contentType = htmlType;
  if (head.method == "GET") {
    body.append("<a href=\"");
    // The location holds text from the request, where a quote would otherwise end the href
    // attribute.
    appendEscapedHtml(body, location);
    body.append("\">Moved Permanently</a>.\n\n");
  }
}

}  // namespace http
