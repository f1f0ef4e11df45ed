// SPDX-License-Identifier: Apache-2.0
#pragma once
// The HTTP/1.x server: listening socket, accept loop and event loops.

#include <cstdint>
#include <memory>
#include <string>

#include "http/memory/memory_budget.hpp"
#include "http/request/router.hpp"

namespace http {

// Serves HTTP/1.x on one TCP address with one event loop per usable core.
// Every loop accepts from the one listening socket; a connection stays on
// the loop that took it unless that loop holds clearly more than another,
// and is served by a task of its own.
class Server {
 public:
  // `address` is "host:port"; an empty host means every local address, port
  // 0 an ephemeral port. `memoryBudget` is the number of bytes that requests
  // may hold beyond their connections' small allowances, all loops together.
  Server(std::string address, Router router, std::size_t memoryBudget);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listening socket. Returns the failure text
  // ("listen tcp :9001: bind: ...") or empty on success.
  std::string listen();

  // Starts the loops, which accept and serve, and waits on the calling
  // thread until accepting fails for good, returning the failure's text
  // (with the loops stopped and the socket closed), or until stop() (then
  // empty).
  std::string serve();

  // Ends serve() from another thread; open connections are dropped when the
  // server is destroyed.
  void stop();

  // The port the listening socket took.
  std::uint16_t port() const;

  // The budget shared by the loops, for tests and figures.
  const MemoryBudget& budget() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace http
