// SPDX-License-Identifier: Apache-2.0
#pragma once
// The route table: handlers registered under path patterns.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "http/answer/response_writer.hpp"
#include "http/request/request.hpp"

namespace http {

using Handler = std::function<void(ResponseWriter&, Request&)>;

// Maps path patterns to handlers. A pattern ending in "/" matches every path
// that begins with it; any other pattern matches only itself. The longest
// matching pattern wins. Filled before serving, only read afterwards.
class Router {
 public:
  void handle(std::string pattern, Handler handler);
  // The handler for `path`, or null when no pattern matches.
  const Handler* find(std::string_view path) const;

 private:
  // One pattern and the handler it leads to.
  struct Route {
    std::string pattern;
    Handler handler;
  };
  std::vector<Route> routes_;
};

}  // namespace http
