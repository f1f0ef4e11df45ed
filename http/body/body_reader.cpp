// SPDX-License-Identifier: Apache-2.0
// The body reader: bytes of either framing fed as they arrive, into a sink or
// dropped, up to a limit; the interim answer owed before the body is read.
#include "http/body/body_reader.hpp"

#include <algorithm>

namespace http {

void BodyReader::start(const Framing& framing, bool interim) {
  kind_ = announcesBody(framing) ? framing.kind : BodyKind::none;
  remaining_ = framing.length;
  limit_ = UINT64_MAX;
  taken_ = 0;
  done_ = kind_ == BodyKind::none;
  bad_ = false;
  interim_ = interim && !done_;
  if (kind_ == BodyKind::chunked) chunkedDecoder_ = ChunkedDecoder();
  // What a chunked body left of its decoded data goes with it.
  if (scratch_.capacity() > 0) std::string().swap(scratch_);
}

bool BodyReader::takeInterim() {
  const bool take = interim_;
  interim_ = false;
  return take;
}

void BodyReader::setLimit(std::uint64_t limit) {
  limit_ = limit;
  taken_ = 0;
}

BodyReader::Status BodyReader::status() const {
  if (bad_) return Status::bad;
  // Reaching the limit counts even when the body ended right there: a body
  // of exactly `limit` bytes is one byte too many.
  if (taken_ >= limit_) return Status::limit;
  return done_ ? Status::done : Status::needMore;
}

std::size_t BodyReader::maxOutput(std::size_t available) const {
  std::uint64_t most = std::min<std::uint64_t>(available, limit_ - std::min(taken_, limit_));
  if (kind_ == BodyKind::length) most = std::min(most, remaining_);
  return static_cast<std::size_t>(most);
}

std::size_t BodyReader::feed(std::string_view in, BodySink* sink) {
  if (status() != Status::needMore || in.empty()) return 0;
  if (kind_ == BodyKind::length) {
    const std::size_t n = maxOutput(in.size());
    if (sink) sink->append(in.substr(0, n));
    remaining_ -= n;
    taken_ += n;
    done_ = remaining_ == 0;
    return n;
  }
  scratch_.clear();
  const auto result = chunkedDecoder_.feed(in, &scratch_, maxOutput(in.size()));
  taken_ += scratch_.size();
  if (sink && !scratch_.empty()) sink->append(scratch_);
  scratch_.clear();
  if (result.status == ChunkedDecoder::Status::bad) bad_ = true;
  if (result.status == ChunkedDecoder::Status::done) done_ = true;
  return result.consumed;
}

std::uint64_t BodyReader::directWant() const {
  if (kind_ != BodyKind::length || status() != Status::needMore) return 0;
  return std::min(remaining_, limit_ - taken_);
}

void BodyReader::tookDirect(std::size_t n) {
  remaining_ -= n;
  taken_ += n;
  done_ = remaining_ == 0;
}

}  // namespace http
