// Drives the request decisions and the body reader over arbitrary bytes, as a
// connection would but with no socket: heads are found and planned, bodies
// read in pieces whose sizes come from the input, rests settled. Checks that
// the decisions hold together and that the reader never gives more than it
// promised, consumes more than it was given, or moves backwards.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/body_reader.hpp"
#include "http/request_head.hpp"
#include "http/request_plan.hpp"

namespace {

void check(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "exchange fuzz: %s\n", what);
  std::abort();
}

// Keeps no bytes, only their number, which readBody compares before and after each feed.
class CountingSink final : public http::BodySink {
 public:
  void append(std::string_view bytes) override { size += bytes.size(); }
  std::size_t size = 0;
};

const http::Router& router() {
  static const http::Router table = [] {
    http::Router r;
    r.handle("/", [](http::ResponseWriter&, http::Request&) {});
    return r;
  }();
  return table;
}

// Runs before any of the body is read: the plan must already be consistent in itself and with the
// head it came from.
void checkPlan(const http::Plan& plan, const http::RequestHead& head) {
  using http::BodyUse;
  using http::Route;
  check((plan.body == BodyUse::none) == (plan.bodyLimit == 0), "a body use without its limit");
  check(plan.body != BodyUse::forHandler || plan.route == Route::handler,
        "a body read for a handler that does not answer");
  // Checked both ways: a form that reads an announced body must have it planned, and a body that
  // is not announced, or that the form does not read, must not be planned for the handler.
  check((plan.body == BodyUse::forHandler) ==
            (plan.formBody.reads && http::announcesBody(plan.framing)),
        "a body read that the form does not read, or the other way round");
  check(!plan.formBody.reads || plan.formBody.error.empty(), "a form body with an error");
  check(plan.body != BodyUse::drop || plan.route == Route::options, "a drop outside OPTIONS *");
  check(!plan.interim || plan.framing.kind != http::BodyKind::none, "an interim answer, no body");
  check(!plan.interim || head.atLeast11(), "an interim answer to HTTP/1.0");
  check(plan.route != Route::refused || !plan.refusal.empty(), "a refusal without reason");
  check(plan.framing.ok || plan.route == Route::badFraming, "bad framing served");
  if (plan.servesWithoutWaiting(SIZE_MAX / 2)) {
    check(plan.route == Route::handler || plan.route == Route::redirect ||
              plan.route == Route::notFound,
          "served at once without an answer of its own");
    check(!plan.interim && plan.framing.kind != http::BodyKind::chunked,
          "served at once though it waits");
  }
}

// Reads a body from `rest` in pieces sized by `sizes`; returns the bytes consumed.
std::size_t readBody(http::BodyReader& body, std::string_view rest, std::string_view& sizes,
                     bool sink) {
  CountingSink counting;
  std::size_t consumed = 0;
  std::string pending;
  std::size_t at = 0;
  for (int round = 0; round < 4096 && body.status() == http::BodyReader::Status::needMore;
       ++round) {
    if (at == rest.size() && pending.empty()) break;
    std::size_t piece = 1;
    // A size byte gives 1 to 64 bytes: 200 gives 1 + 200 % 64 = 9. Once the sizes run out, a round
    // adds one byte. `sizes` is the caller's view, so a later read goes on with the bytes left.
    if (!sizes.empty()) {
      piece = 1 + static_cast<unsigned char>(sizes.front()) % 64;
      sizes.remove_prefix(1);
    }
    piece = std::min(piece, rest.size() - at);
    pending.append(rest.substr(at, piece));
    at += piece;
    const std::size_t before = counting.size;
    // Asked for just before the feed and for all that is pending, since the reader is offered
    // bytes left from earlier rounds as well as the new piece.
    const std::size_t promised = body.maxOutput(pending.size());
    const std::size_t used = body.feed(pending, sink ? &counting : nullptr);
    check(used <= pending.size(), "consumed more than it was given");
    check(counting.size - before <= promised, "gave more than it promised");
    // Bytes the reader did not take stay in `pending` and are offered again with the next piece.
    // They are not counted, so they remain in the caller's stream.
    consumed += used;
    pending.erase(0, used);
    // The input has ended and the reader took nothing, so another round would only offer the same
    // bytes again.
    if (piece == 0 && used == 0) break;
  }
  return consumed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first bytes size the pieces; the rest is the stream of requests.
  std::size_t split = size > 0 ? std::min<std::size_t>(data[0], size - 1) + 1 : 0;
  // With a first byte of 5 and 20 bytes in all, split is 6: bytes 1 to 5 are sizes and the other
  // 14 are the stream. An empty input leaves both views empty.
  std::string_view sizes(reinterpret_cast<const char*>(data) + (size ? 1 : 0),
                         split > 0 ? split - 1 : 0);
  std::string_view stream(reinterpret_cast<const char*>(data) + split, size - split);
  http::RequestHead head;
  for (int requests = 0; requests < 16 && !stream.empty(); ++requests) {
    const std::size_t end = http::findHeadEnd(stream);
    if (end == std::string_view::npos) break;
    const http::HeadResult parsed = http::parseRequestHead(stream.substr(0, end), head);
    check(parsed.status != http::HeadStatus::incomplete, "a found head is incomplete");
    if (parsed.status == http::HeadStatus::bad) break;
    check(parsed.length == end, "the head ends elsewhere than found");
    http::Plan plan = http::planRequest(head, router());
    checkPlan(plan, head);
    if (plan.refusedAtOnce()) break;
    stream.remove_prefix(end);

    http::BodyReader body(plan.framing, plan.interim);
    if (plan.body != http::BodyUse::none) {
      body.setLimit(plan.bodyLimit);
      stream.remove_prefix(readBody(body, stream, sizes, plan.body == http::BodyUse::forHandler));
      if (body.status() == http::BodyReader::Status::bad) break;
      // A close already decided stays. settleRest is given the plan, so this has to be set before
      // that call.
      plan.response.close =
          plan.response.close || http::afterDrop(body.status(), false) != http::After::keep;
    }
    const http::Settle settle = http::settleRest(plan, body);
    check(!settle.drop || !body.done(), "a finished body dropped again");
    if (settle.drop) {
      // The same reader goes on from where the first read stopped, now under the limit for
      // dropping.
      body.setLimit(settle.dropLimit);
      stream.remove_prefix(readBody(body, stream, sizes, false));
      if (http::afterDrop(body.status(), false) != http::After::keep) break;
    } else if (settle.after != http::After::keep) {
      break;
    }
    // The next head starts right after this body. One left unfinished, by the end of the input or
    // the cap on rounds, gives no place to look for it.
    if (!body.done()) break;
  }
  return 0;
}
