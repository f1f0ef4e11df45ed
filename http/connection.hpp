#pragma once
// One event loop and the connections it serves.

#include <memory>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include "http/router.hpp"

namespace http {

struct Workspace;
class Connection;

// Bytes read from a connection, viewed from `begin` to `end`.
struct ByteBuffer {
  std::unique_ptr<char[]> data;
  std::size_t capacity = 0;
  std::size_t begin = 0;
  std::size_t end = 0;

  std::size_t size() const { return end - begin; }
  bool empty() const { return begin == end; }
  // Drops `n` bytes from the front.
  void consume(std::size_t n);
  // Makes room for at least `n` bytes after `end`, moving or growing the data.
  void reserveTail(std::size_t n);
};

// One event loop on one thread, with the memory its active connections share:
// an idle connection holds no buffer, it takes one from here when readable.
class Loop {
 public:
  explicit Loop(const Router& router);
  ~Loop();

  asio::io_context& io() { return io_; }
  const Router& router() const { return router_; }

  // Starts serving an accepted socket on this loop (call on this loop's thread).
  void serve(int fd, const asio::ip::tcp& protocol);

  ByteBuffer takeBuffer();
  void giveBuffer(ByteBuffer buffer);
  std::unique_ptr<Workspace> takeWorkspace();
  void giveWorkspace(std::unique_ptr<Workspace> workspace);

  // The poll set in which parked connections wait to become readable, and the
  // list that owns them meanwhile.
  int pollFd();
  void linkParked(Connection* c);
  void unlinkParked(Connection* c);

  // Spare workspaces that may keep the memory of a large request body.
  static constexpr std::size_t maxLargePooled = 8;

 private:
  const Router& router_;
  std::vector<ByteBuffer> buffers_;
  std::vector<std::unique_ptr<Workspace>> workspaces_;
  std::size_t largeWorkspaces_ = 0;  // spare workspaces that kept a large body's memory
  // Last, so that it goes first: destroying it ends the connections' tasks,
  // which give their memory back to the pools above.
  // Each socket is used only by its own loop's thread, so the reactor needs no
  // per-descriptor locking; the loop's queue keeps its lock for handed-over sockets.
  asio::io_context io_{ASIO_CONCURRENCY_HINT_UNSAFE_IO};
  // The poll set, itself watched by the reactor: one wait per round of
  // events, however many connections it reports.
  asio::posix::stream_descriptor poll_;
  Connection* parked_ = nullptr;

  void armPoll();
  void pollReady();
};

}  // namespace http
