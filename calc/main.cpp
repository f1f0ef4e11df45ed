// SPDX-License-Identifier: Apache-2.0
// The calculator's web service: the page handler under "/" on port 9001.

#include <malloc.h>

#include <string>

#include "calc/page.hpp"
#include "calc/stop_signals.hpp"
#include "http/loop/logger.hpp"
#include "http/memory/memory_budget.hpp"
#include "http/request/router.hpp"
#include "http/server.hpp"

namespace {

// Blocks of this size and more (large heads, bodies, answers) are mapped on
// their own and go back to the system when freed, whatever the allocator's
// own heuristics would keep after a burst of large requests.
constexpr int ownMappingBytes = 256 * 1024;

}  // namespace

int main() {
  calc::endOnStopSignals();
  ::mallopt(M_MMAP_THRESHOLD, ownMappingBytes);
  http::Router router;
  router.handle("/", calc::homePage);
  http::Server server(":9001", std::move(router), http::defaultMemoryBudget());
  std::string failure = server.listen();
  if (failure.empty()) failure = server.serve();
  http::logFatal("Не удалось запустить сервер" + failure);
}
