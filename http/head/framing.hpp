// SPDX-License-Identifier: Apache-2.0
#pragma once
// How the body of a request is delimited, as its head's fields tell: none,
// a length, or chunked; or framing that could be read two ways.

#include <cstdint>

namespace http {

// How the body of a parsed request is delimited.
enum class BodyKind { none, length, chunked };
// The framing of a parsed request's body: its kind and, for a length, the length.
struct Framing {
  bool ok = true;  // false: framing that could be read two ways; plain 400
  BodyKind kind = BodyKind::none;
  std::uint64_t length = 0;  // for BodyKind::length
};

// Whether the framing announces body bytes: chunked, or a length above zero.
constexpr bool announcesBody(const Framing& framing) {
  return framing.kind == BodyKind::chunked ||
         (framing.kind == BodyKind::length && framing.length > 0);
}

}  // namespace http
