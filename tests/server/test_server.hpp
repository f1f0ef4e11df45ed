// SPDX-License-Identifier: Apache-2.0
#pragma once
// The HTTP server run in-process on an ephemeral loopback port.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>

#include "calc/page.hpp"
#include "http/request/router.hpp"
#include "http/server.hpp"

namespace testclient {

// Listens on 127.0.0.1 and serves on a thread of its own until destroyed.
class TestServer {
 public:
  // Requests may hold `memoryBudget` bytes beyond their small allowances.
  explicit TestServer(http::Router router, std::size_t memoryBudget = defaultTestBudget)
      : server_("127.0.0.1:0", std::move(router), memoryBudget) {
    failure_ = server_.listen();
    if (failure_.empty()) thread_ = std::thread([this] { serveResult_ = server_.serve(); });
  }
  ~TestServer() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // Empty when listening worked.
  const std::string& failure() const { return failure_; }
  std::uint16_t port() const { return server_.port(); }
  const http::MemoryBudget& budget() const { return server_.budget(); }

  static constexpr std::size_t defaultTestBudget = 512 * 1024 * 1024;

 private:
  http::Server server_;
  std::string failure_;
  std::string serveResult_;
  std::thread thread_;
};

// The service's own route table: the page under "/".
inline http::Router calcRouter() {
  http::Router router;
  router.handle("/", calc::homePage);
  return router;
}

// The bare page: head, form and footer.
inline constexpr std::size_t barePageBytes = 603;

}  // namespace testclient
