#pragma once
// A buffer of bytes read from a connection, viewed from where its reader has
// got to up to where the bytes end.

#include <cstddef>
#include <memory>
#include <string_view>

namespace http {

// Size of a read buffer taken from the pool; a head that does not fit grows it.
inline constexpr std::size_t readBufferBytes = 16 * 1024;

// Bytes read from a connection, viewed from `begin` to `end`.
struct ByteBuffer {
  std::unique_ptr<char[]> data;
  std::size_t capacity = 0;
  std::size_t begin = 0;
  std::size_t end = 0;

  std::size_t size() const { return end - begin; }
  bool empty() const { return begin == end; }
  std::string_view view() const { return {data.get() + begin, end - begin}; }
  // Drops `n` bytes from the front.
  void consume(std::size_t n);
  // Makes room for at least `n` bytes after `end`, moving the data to the
  // front or, where that is not enough, growing to exactly what is needed.
  void reserveTail(std::size_t n);
  // Frees the memory.
  void reset() { *this = ByteBuffer{}; }
};

}  // namespace http
