// SPDX-License-Identifier: Apache-2.0
#pragma once
// The request head parser: pure functions over the connection's bytes that
// fill a RequestHead (http/parsed_head.hpp) with views into them.

#include <cstddef>
#include <string_view>

#include "http/head/parsed_head.hpp"

namespace http {

// At most this many bytes are read before a request's line and header block
// must be complete.
inline constexpr std::size_t maxHeadBytes = 1'048'576 + 4'096;

// What the parse of a request head found.
enum class HeadStatus {
  complete,    // `length` bytes form the head, its blank line included
  incomplete,  // no blank line yet: read more (up to maxHeadBytes)
  bad,         // unreadable: the plain 400 answer
};

// The outcome of a head's parse: its status and, when complete, its length.
struct HeadResult {
  HeadStatus status;
  std::size_t length = 0;
};

// A search for the end of a head that goes on over more bytes each time, as
// they arrive, looking at each byte once, and counts the head's line feeds
// on the way.
struct HeadSearch {
  std::size_t next = 0;       // where the search goes on
  std::size_t lineFeeds = 0;  // before `next`, and in the head once found
  std::size_t firstLineFeed = std::string_view::npos;
};

// Offset just past the blank line that ends a head in `bytes` (the bytes
// searched before, and more), or npos.
std::size_t findHeadEnd(std::string_view bytes, HeadSearch& search);
// The same from `from` (a previous search's end, less the three bytes a
// blank line may begin in).
std::size_t findHeadEnd(std::string_view bytes, std::size_t from = 0);

// Fills head.facts from its header fields; parseRequestHead does it for
// every complete head.
void collectFacts(RequestHead& head);

// Parses one head at the start of `bytes` into `head` (whose vectors are reused).
HeadResult parseRequestHead(std::string_view bytes, RequestHead& head);
// The same, and when the head is incomplete, `search` is left as findHeadEnd
// would have left it at the last line feed the parse passed, so that the
// search for the head's end goes on from there.
HeadResult parseRequestHead(std::string_view bytes, RequestHead& head, HeadSearch& search);

// True when the comma-separated header `value` holds `token` (any case).
bool headerHasToken(std::string_view value, std::string_view token);

// True when an Expect value holds "100-continue" (any case) as a token: bounded
// by the start or end of the value, a space, a comma or a tab.
bool expectsContinue(std::string_view expectValue);

}  // namespace http
