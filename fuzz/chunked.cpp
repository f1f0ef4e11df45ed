// SPDX-License-Identifier: Apache-2.0
// A chunked body fed whole and fed in pieces must decode alike, and the output
// bound must hold.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/body/chunked.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

struct Outcome {
  http::ChunkedDecoder::Status status;
  std::string data;
  std::size_t end;
  std::uint64_t decoded;
};

// Feeds `body` in pieces of 1 to 16 bytes chosen by the bytes of `cuts`, cycled,
// or whole when `cuts` is empty.
Outcome decode(std::string_view body, std::string_view cuts) {
  http::ChunkedDecoder decoder;
  Outcome o{http::ChunkedDecoder::Status::needMore, {}, 0, 0};
  std::size_t pos = 0;
  std::size_t k = 0;
  while (true) {
    std::size_t piece = body.size() - pos;
    if (!cuts.empty()) {
      const auto choice = static_cast<unsigned char>(cuts[k++ % cuts.size()]);
      piece = std::min<std::size_t>(piece, 1 + choice % 16);
    }
    const auto r = decoder.feed(body.substr(pos, piece), &o.data);
    check(r.consumed <= piece);
    o.status = r.status;
    if (r.status != http::ChunkedDecoder::Status::needMore) {
      o.end = pos + r.consumed;
      break;
    }
    check(r.consumed == piece);
    pos += piece;
    if (pos == body.size()) break;
  }
  if (o.status != http::ChunkedDecoder::Status::done) o.end = 0;
  o.decoded = decoder.decoded();
  check(o.decoded == o.data.size());
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte says how many of the following bytes choose the piece sizes.
  const std::size_t cutBytes = std::min<std::size_t>(data[0] % 8, size - 1);
  const std::string_view cuts(reinterpret_cast<const char*>(data) + 1, cutBytes);
  const std::string_view body(reinterpret_cast<const char*>(data) + 1 + cutBytes,
                              size - 1 - cutBytes);

  const Outcome whole = decode(body, {});
  const Outcome split = decode(body, cuts);
  check(whole.status == split.status);
  check(whole.data == split.data);
  check(whole.end == split.end);
  if (whole.status == http::ChunkedDecoder::Status::done) check(whole.end <= body.size());

  // With a bound, the output never passes it and is a prefix of the whole data.
  const std::size_t maxOut = cutBytes == 0 ? 0 : static_cast<unsigned char>(cuts[0]);
  http::ChunkedDecoder bounded;
  std::string out;
  const auto r = bounded.feed(body, &out, maxOut);
  check(out.size() <= maxOut);
  check(r.consumed <= body.size());
  check(whole.data.compare(0, out.size(), out) == 0);

  http::ChunkedDecoder discarding;
  const auto d = discarding.feed(body, nullptr, 0);
  check(d.status == whole.status && discarding.decoded() == whole.decoded);
  return 0;
}
