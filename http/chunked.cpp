/*
 * Answers every feed with bad and nothing consumed, whatever the input.
 */
#include "http/chunked.hpp"
// placeholder
namespace http {
ChunkedDecoder::Result ChunkedDecoder::feed(std::string_view, std::string*, std::size_t) { return {Status::bad, 0}; }
}  // namespace http
