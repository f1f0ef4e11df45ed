// SPDX-License-Identifier: Apache-2.0
// Percent-decoding of one name, value or path, copied as it stands when it
// holds nothing to decode.
#include "http/text/percent_decode.hpp"

#include <algorithm>

namespace http {

namespace {

template <Plus plus>
bool decodeAll(std::string_view raw, std::string& out, std::string_view& bad) {
  const char* src = raw.data();
  const char* const end = src + raw.size();
  // Most names and values hold no escape and are copied as they stand.
  while (src < end && *src != '%' && (plus == Plus::itself || *src != '+')) ++src;
  if (src == end) {
    out.assign(raw);
    return true;
  }
  out.resize(raw.size());
  char* dst = std::copy(raw.data(), src, out.data());
  while (src < end) {
    if (!decodeByte<plus>(src, end, *dst)) {
      bad = raw.substr(static_cast<std::size_t>(src - raw.data()), 3);
      return false;
    }
    ++dst;
  }
  out.resize(static_cast<std::size_t>(dst - out.data()));
  return true;
}

}  // namespace

bool percentDecode(std::string_view raw, std::string& out, std::string_view& bad, Plus plus) {
  return plus == Plus::space ? decodeAll<Plus::space>(raw, out, bad)
                             : decodeAll<Plus::itself>(raw, out, bad);
}

}  // namespace http
