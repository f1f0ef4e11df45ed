// SPDX-License-Identifier: Apache-2.0
#pragma once
// A buffer of bytes read from a connection, viewed from where its reader has
// got to up to where the bytes end.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "http/memory/large_blocks.hpp"
#include "http/memory/limits.hpp"

namespace http {

// Writes a byte into each page of [p, p + n), memory about to be read into,
// so that a page touched for the first time faults here. A fault taken in a
// system call that writes to the page (a read from a socket) waits for the
// process's mapping lock, behind any thread that maps or unmaps memory; one
// taken here, in the thread's own code, locks only the mapping it falls in.
inline void touchPages(char* p, std::size_t n) {
  constexpr std::size_t page = 4096;
  volatile char* const end = p + n;
  for (volatile char* at = p; at < end;
       at = reinterpret_cast<volatile char*>((reinterpret_cast<std::uintptr_t>(at) | (page - 1)) +
                                             1)) {
    *at = 0;
  }
}

// A read of at most this many bytes has every page of its room touched
// before it; a longer one only as far as bytes wait in the socket.
inline constexpr std::size_t touchedWhole = readBufferBytes;

// Bytes read from a connection, viewed from `begin` to `end`.
struct ByteBuffer {
  std::unique_ptr<char[], BlockRelease> data;
  std::size_t capacity = 0;
  std::size_t begin = 0;
  std::size_t end = 0;
  // How far from its front the memory has been written since it was had:
  // those pages are resident, and a read into them faults nowhere.
  std::size_t written = 0;

  std::size_t size() const { return end - begin; }
  // What the memory has room for, capacity or more (a large block's whole
  // mapping): the buffer grows into it without moving. Only `capacity` of it
  // is ever written, and so resident.
  std::size_t reserved() const {
    const std::size_t taken = data.get_deleter().bytes;
    return taken ? LargeBlocks::mappedSize(taken) : capacity;
  }
  bool empty() const { return begin == end; }
  std::string_view view() const { return {data.get() + begin, end - begin}; }
  // Counts `n` more bytes read in behind `end`.
  void received(std::size_t n) {
    end += n;
    if (end > written) written = end;
  }
  // Before a read of up to `room` bytes behind `end`: how many of them are
  // resident already. A read of at most touchedWhole has its room touched
  // whole before it, which then counts as written.
  std::size_t residentBeforeRead(std::size_t room) {
    const std::size_t resident = written > end ? written - end : 0;
    if (room <= touchedWhole && end + room > written) written = end + room;
    return resident;
  }
  // Drops `n` bytes from the front.
  void consume(std::size_t n);
  // Makes room for at least `n` bytes after `end`, moving the data to the
  // front or, where that is not enough, growing to exactly what is needed:
  // in place when the memory has room, else into new memory with room for
  // `expected` bytes in all.
  void reserveTail(std::size_t n, std::size_t expected = 0);
  // Replaces the memory with `n` bytes of new memory, holding nothing.
  void allocate(std::size_t n);
  // Frees the memory.
  void reset() { *this = ByteBuffer{}; }
};

}  // namespace http
