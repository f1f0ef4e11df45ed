// SPDX-License-Identifier: Apache-2.0
// Dropping a workspace's request for the next one, within the bounds of what
// a spare keeps, and counting the memory it holds.
#include "http/memory/workspace.hpp"

#include <algorithm>
#include <vector>

namespace http {

namespace {

// Leaves `s` empty either way, but a string within the bound keeps its capacity for the next
// request.
void trimString(std::string& s, Leftovers* leftovers) {
  if (s.capacity() > maxPooledStringBytes) letGo(s, leftovers);
  s.clear();
}

}  // namespace

void Leftovers::add(std::string& s) {
  // Counted before the move, which may leave `s` with a different capacity.
  bytes += s.capacity();
  strings.push_back(std::move(s));
  s = std::string();
}

void Leftovers::add(ByteBuffer& buffer) {
  bytes += buffer.capacity;
  buffers.push_back(std::move(buffer));
  buffer = ByteBuffer{};
}

void Leftovers::add(std::vector<Header>& fields) {
  bytes += fields.capacity() * sizeof(Header);
  fieldLists.push_back(std::move(fields));
  fields = std::vector<Header>();
}

void Workspace::trim(std::size_t maxBodyBytes, Leftovers* leftovers) {
  dropAnswers();
  trimString(out, leftovers);
  trimString(body, leftovers);
  trimString(headCopy, leftovers);
  trimString(extraHeaders, leftovers);
  trimString(location, leftovers);
  // Because of the max, a buffer of up to maxPooledStringBytes stays even when `maxBodyBytes` is
  // 0.
  if (requestBody.capacity > std::max(maxBodyBytes, maxPooledStringBytes)) {
    letGo(requestBody, leftovers);
  }
  requestBody.begin = requestBody.end = 0;
  bodyCharged = false;
  headBytes = {};
  if (bytesOf(head.headers) > fieldAllowance) letGo(head.headers, leftovers);
  if (bytesOf(head.decodedPath) > fieldAllowance) letGo(head.decodedPath, leftovers);
  request.reset();
  request.form.trim(maxPooledStringBytes);
  // Pools counts the spare against its bounds for large memory by this flag, so it is set from
  // what is left after the trimming.
  holdsLarge = requestBody.capacity > maxPooledStringBytes;
}

std::size_t Workspace::heldBytes() const {
  return sizeof(Workspace) + out.capacity() + body.capacity() + headCopy.capacity() +
         extraHeaders.capacity() + location.capacity() + requestBody.capacity +
         head.headers.capacity() * sizeof(Header) + head.decodedPath.capacity() +
         request.form.heldBytes() + spareAnswer.capacity();
}

std::size_t Workspace::unsent(Piece (&pieces)[3], std::size_t most) const {
  const Piece all[3] = {{out.data(), out.size()},
                        {body.data(), bodyFollows ? body.size() : 0},
                        {bodyEnd.data(), bodyFollows ? bodyEnd.size() : 0}};
  // With 100 bytes in `out`, a following body of 1000, sentBytes 150 and `most` 500, `out` is
  // skipped whole and one piece results: 500 bytes from offset 50 of `body`.
  std::size_t skip = sentBytes;
  std::size_t count = 0;
  for (const Piece& piece : all) {
    const std::size_t skipped = std::min(skip, piece.size);
    skip -= skipped;
    const std::size_t size = std::min(piece.size - skipped, most);
    if (size == 0) continue;
    pieces[count++] = {piece.data + skipped, size};
    most -= size;
  }
  return count;
}

// `n` must not exceed unsentBytes(): the unsigned difference would wrap and the answers would not
// be dropped.
void Workspace::sent(std::size_t n) {
  sentBytes += n;
  if (unsentBytes() == 0) dropAnswers();
}

void Workspace::dropAnswers() {
  out.clear();
  // A body that does not follow may still be under construction, so it is left alone.
  if (bodyFollows) body.clear();
  bodyFollows = false;
  bodyEnd = {};
  sentBytes = 0;
  bodyAt = std::string::npos;
}

void Workspace::moveBodyApart() {
  if (bodyAt == std::string::npos) return;
  // Copied before `out` is cut: with headAt 200, bodyAt 350 and 400 bytes in `out`, `body` gets
  // the last 50 and `out` keeps the first 200, losing the head's room too.
  body.assign(out, bodyAt);
  out.resize(headAt);
  bodyAt = std::string::npos;
}

}  // namespace http
