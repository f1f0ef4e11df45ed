// Dropping a workspace's request for the next one, within the bounds of what
// a spare keeps, and counting the memory it holds.
#include "http/workspace.hpp"

#include <algorithm>
#include <vector>

namespace http {

namespace {

// Clearing alone keeps the buffer, so a string that grew past the limit is swapped with an empty
// temporary, which frees its memory. One at exactly the limit keeps its buffer for reuse.
void trimString(std::string& s) {
  if (s.capacity() > maxPooledStringBytes) std::string().swap(s);
  s.clear();
}

}  // namespace

void Workspace::trim(std::size_t maxBodyBytes) {
  dropAnswers();
  trimString(out);
  trimString(body);
  trimString(discard);
  trimString(headCopy);
  // The larger of the two limits decides, so a small `maxBodyBytes` still lets the spare keep a
  // buffer of maxPooledStringBytes.
  if (requestBody.capacity > std::max(maxBodyBytes, maxPooledStringBytes)) requestBody.reset();
  requestBody.begin = requestBody.end = 0;
  bodyCharged = false;
  plannedHead = 0;
  headBytes = {};
  if (head.headers.capacity() * sizeof(Header) > fieldAllowance) {
    std::vector<Header>().swap(head.headers);
  }
  if (head.decodedPath.capacity() > fieldAllowance) std::string().swap(head.decodedPath);
  request.reset();
  request.form.trim(maxPooledStringBytes);
  holdsLarge = requestBody.capacity > maxPooledStringBytes;
}

std::size_t Workspace::heldBytes() const {
  return sizeof(Workspace) + out.capacity() + body.capacity() + discard.capacity() +
         headCopy.capacity() + extraHeaders.capacity() + location.capacity() +
         requestBody.capacity + head.headers.capacity() * sizeof(Header) +
         head.decodedPath.capacity() + request.form.heldBytes() + spareAnswer.capacity();
}

// Skips the bytes already sent across the parts in sending order, then caps the rest at `most`.
// With 100 bytes in `out`, 50 in a following `body` and sentBytes at 120, the first piece starts
// 20 bytes into `body` and holds 30. Empty pieces are left out, so the count can be zero.
std::size_t Workspace::unsent(Piece (&pieces)[3], std::size_t most) const {
  const Piece all[3] = {{out.data(), out.size()},
                        {body.data(), bodyFollows ? body.size() : 0},
                        {bodyEnd.data(), bodyFollows ? bodyEnd.size() : 0}};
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

std::size_t Workspace::unsentBytes() const {
  return out.size() + (bodyFollows ? body.size() + bodyEnd.size() : 0) - sentBytes;
}

// `n` must not exceed unsentBytes(): the sizes are unsigned, so a larger count would wrap around
// and the answers would not be dropped.
void Workspace::sent(std::size_t n) {
  sentBytes += n;
  if (unsentBytes() == 0) dropAnswers();
}

void Workspace::dropAnswers() {
  out.clear();
  // A body that was not queued behind `out` is left as it is; trim() clears it separately.
  if (bodyFollows) body.clear();
  bodyFollows = false;
  bodyEnd = {};
  sentBytes = 0;
}

}  // namespace http
