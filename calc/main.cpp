// The calculator's web service: the page handler under "/" on port 9001.

#include <string>

#include "calc/page.hpp"
#include "http/logger.hpp"
#include "http/router.hpp"
#include "http/server.hpp"

int main() {
  http::Router router;
  router.handle("/", calc::homePage);
  http::Server server(":9001", std::move(router));
  std::string failure = server.listen();
  if (failure.empty()) failure = server.serve();
  http::logFatal("Не удалось запустить сервер" + failure);
}
