// SPDX-License-Identifier: Apache-2.0
#pragma once
// A read buffer of a given capacity that holds the given bytes, for tests.

#include <cstring>
#include <memory>
#include <string_view>

#include "http/memory/byte_buffer.hpp"

namespace http {

inline ByteBuffer filled(std::string_view bytes, std::size_t capacity) {
  ByteBuffer buffer;
  buffer.capacity = capacity;
  buffer.data = std::make_unique<char[]>(capacity);
  std::memcpy(buffer.data.get(), bytes.data(), bytes.size());
  buffer.end = bytes.size();
  return buffer;
}

}  // namespace http
