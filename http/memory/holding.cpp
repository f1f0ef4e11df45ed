// SPDX-License-Identifier: Apache-2.0
// A connection's memory: taking and giving back its buffers, its charge to
// the budget, and growing within it.
#include "http/memory/holding.hpp"

#include <cstring>
#include <utility>

namespace http {

namespace {

// `into` holding the bytes of `from` at its front.
ByteBuffer holding(ByteBuffer into, const ByteBuffer& from) {
  std::memcpy(into.data.get(), from.data.get() + from.begin, from.size());
  into.begin = into.end = 0;
  into.received(from.size());
  return into;
}

// The memory of a workspace's answers, with `out` at `outCapacity`: what
// answerAllowance covers. A redirect's location and its header line grow
// with the target.
std::size_t answersHeld(const Workspace& w, std::size_t outCapacity) {
  return outCapacity + w.body.capacity() + w.headCopy.capacity() + w.extraHeaders.capacity() +
         w.location.capacity();
}

}  // namespace

void Holding::acquire() {
  Pools& spares = pools();
  if (!ws) ws = spares.takeWorkspace();
  if (!in.data) {
    in = spares.takeBuffer();
  } else if (in.capacity < readBufferBytes) {
    // A partial request kept while waiting: move it into a full buffer.
    in = holding(spares.takeBuffer(), in);
  }
  syncAllowance();
}

// A workspace in use counts as its size and its allowances; a spare request
// body it brought along counts until it is charged.
void Holding::syncAllowance() {
  std::size_t now = inCharged_ ? 0 : std::min(in.capacity, readBufferBytes);
  if (ws) {
    now += sizeof(Workspace) + answerAllowance + fieldAllowance;
    const std::size_t body = ws->requestBody.capacity;
    now += ws->bodyCharged ? std::min(body, bodyAllowance) : body;
    now += ws->spareAnswer.capacity();
  }
  if (now == allowance_) return;
  memory_.allowanceChanged(allowance_, now);
  allowance_ = now;
}

void Holding::idle() {
  Pools& spares = pools();
  if (ws) {
    // A large answer's memory is kept apart for the next large answer.
    spares.giveAnswer(ws->body);
    spares.giveAnswer(ws->spareAnswer);
    spares.giveWorkspace(std::move(ws));
  }
  if (in.empty()) {
    spares.giveBuffer(std::move(in));  // none at all, if it held none
    in = ByteBuffer{};
  } else if (in.size() <= partialCopyBytes && in.capacity >= readBufferBytes) {
    ByteBuffer small;
    small.allocate(in.size());
    small = holding(std::move(small), in);
    spares.giveBuffer(std::move(in));
    in = std::move(small);
  } else if (in.capacity > readBufferBytes && in.size() <= readBufferBytes) {
    // A grown buffer whose rest fits in a plain one: the memory goes back.
    in = holding(spares.takeBuffer(), in);
  }
  syncAllowance();
  if (charged_ || in.size() > partialCopyBytes) settle();
}

void Holding::release() {
  idle();
  if (in.data) pools().giveBuffer(std::move(in));
  in = ByteBuffer{};
  inCharged_ = false;
  syncAllowance();
  if (charged_) {
    budget().give(charged_);
    charged_ = 0;
  }
}

std::size_t Holding::chargeable() const {
  std::size_t bytes = inCharged_ ? in.capacity : over(in.capacity, readBufferBytes);
  if (ws) {
    const Workspace& w = *ws;
    // A spare body buffer kept from an earlier request counts once it is used.
    bytes += (w.bodyCharged ? over(w.requestBody.capacity, bodyAllowance) : 0) +
             w.request.form.heldBytes();
    bytes += over(answersHeld(w, w.out.capacity()), answerAllowance);
    bytes += over(parsedHeadBytes(w.head), fieldAllowance);
  }
  return bytes;
}

void Holding::settle() {
  inCharged_ = in.size() > partialCopyBytes && budget().crowded();
  // Charged before the allowance is told: memory that moves from the one to
  // the other (a spare answer taken) is counted all the while.
  const std::size_t want = chargeable();
  if (want > charged_) {
    budget().force(want - charged_);
  } else if (want < charged_) {
    budget().give(charged_ - want);
    pools().noteReleased();
  }
  chargeTo(want);
  syncAllowance();
}

bool Holding::tryTake(std::size_t extra) {
  if (!budget().tryTake(extra, charged_ == 0)) return false;
  addCharge(extra);
  return true;
}

bool Holding::growAnswers() {
  std::string& out = ws->out;
  // A large body waiting to be sent goes out before anything follows it.
  if (out.size() >= maxPendingAnswers || ws->bodyFollows) return false;
  if (out.capacity() - out.size() >= answerRoom) return true;
  const std::size_t grown = std::max(out.capacity() * 2, answerRoom);
  const std::size_t extra = over(answersHeld(*ws, grown), answerAllowance) -
                            over(answersHeld(*ws, out.capacity()), answerAllowance);
  if (extra > 0) {
    // With answers waiting, they go out first; with none, the next one needs the room.
    if (out.empty()) {
      budget().force(extra);
      addCharge(extra);
    } else if (!tryTake(extra)) {
      return false;
    }
  }
  out.reserve(grown);
  return true;
}

std::size_t Holding::roomForParsedHead(std::size_t bytes, std::size_t lineFeeds,
                                       std::size_t firstLineFeed, bool& granted) {
  if (bytes <= headCountedFrom) return 0;
  RequestHead& parsed = ws->head;
  // At most one field per line, and a path no longer than the first line.
  const std::size_t lines = lineFeeds;
  const std::size_t firstLine = std::min(firstLineFeed, bytes);
  const std::size_t held = parsedHeadBytes(parsed);
  const std::size_t wanted = std::max(lines, parsed.headers.capacity()) * sizeof(Header) +
                             std::max(firstLine, parsed.decodedPath.capacity());
  const std::size_t extra = over(wanted, fieldAllowance) - over(held, fieldAllowance);
  if (extra > 0 && !std::exchange(granted, false) && !tryTake(extra)) return extra;
  parsed.headers.reserve(lines);
  parsed.decodedPath.reserve(firstLine);
  return 0;
}

std::size_t Holding::roomFor(ByteBuffer& buffer, std::size_t n, std::size_t most,
                             std::size_t allowance, bool& granted, std::size_t expected) {
  if (buffer.capacity - buffer.end >= n) return 0;
  const std::size_t used = buffer.size();
  if (buffer.capacity - used < n) {
    const std::size_t grown =
        std::max(used + n, std::min(std::max(buffer.capacity * 2, bodyFirstBytes), most));
    const std::size_t extra = over(grown, allowance) - over(buffer.capacity, allowance);
    if (extra > 0 && !std::exchange(granted, false)) return extra;
    n = grown - used;
  }
  buffer.reserveTail(n, expected);
  settle();
  return 0;
}

std::size_t Holding::roomForHead(bool& granted) {
  const std::size_t growBy = std::max(in.capacity / 2, readBufferBytes);
  // A head larger than the buffer grows it by half, as its bytes come.
  if (in.end == in.capacity && in.begin == 0 && !std::exchange(granted, false)) return growBy;
  in.reserveTail(in.end == in.capacity ? growBy : 1);
  settle();
  return 0;
}

std::size_t Holding::roomInAnswer(std::string& s, std::size_t n, bool& granted, bool exact) {
  if (s.capacity() - s.size() >= n) return 0;
  const std::size_t grown = exact ? s.size() + n : std::max(s.size() + n, s.capacity() * 2);
  const std::size_t held = answersHeld(*ws, ws->out.capacity());
  const std::size_t extra =
      over(held - s.capacity() + grown, answerAllowance) - over(held, answerAllowance);
  if (extra > 0 && !std::exchange(granted, false)) {
    if (!budget().tryTake(extra)) return extra;
    addCharge(extra);
  }
  s.reserve(grown);
  return 0;
}

void Holding::chargeRequestBody(bool large) {
  ByteBuffer& body = ws->requestBody;
  const std::size_t extra = over(body.capacity, bodyAllowance);
  if (extra && !(large && tryTake(extra))) body.reset();
  ws->bodyCharged = true;
  settle();
}

void Holding::letGoOfRequest(bool keepAnswers) {
  Pools& spares = pools();
  spares.letGo(in);
  Workspace& w = *ws;
  spares.letGo(w.requestBody);
  spares.letGo(w.headCopy);
  w.request.form.clear();
  w.request.form.trim(0);
  if (!keepAnswers) spares.letGo(w.body);
  settle();
}

}  // namespace http
