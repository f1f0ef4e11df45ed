// Dropping a workspace's request for the next one, within the bounds of what
// a spare keeps, and counting the memory it holds.
#include "http/workspace.hpp"

#include <vector>

namespace http {

namespace {

void trimString(std::string& s) {
  if (s.capacity() > maxPooledStringBytes) std::string().swap(s);
  s.clear();
}

}  // namespace

void Workspace::trim(bool largeAllowed) {
  trimString(out);
  trimString(body);
  trimString(discard);
  trimString(headCopy);
  std::size_t large = largeAllowed ? maxRetainedBodyBytes : maxPooledStringBytes;
  if (requestBody.capacity > large) requestBody.reset();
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
         head.decodedPath.capacity() + request.form.heldBytes();
}

}  // namespace http
