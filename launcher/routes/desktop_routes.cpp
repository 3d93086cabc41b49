/*
 * Builds the route table of desktop mode and returns it as const, so holders of the result share
 * one fixed table. Most routes name a handler function directly; handleJoin, handleUpdate and
 * handleChannel are instead called here, once, to make handlers bound to this instance's port or
 * base URL.
 */
#include "routes/desktop_routes.h"

#include "routes/app_routes.h"
#include "routes/keepalive.h"
#include "routes/release_routes.h"
#include "routes/status.h"
#include "routes/update_routes.h"

namespace tavin {

std::shared_ptr<const Router> desktopRouter(const std::string& baseURL, int port) {
  auto router = std::make_shared<Router>();
  router->handle("/__version", handleVersion);
  router->handle("/__alive", handleAlive);
  router->handle("/__bye", handleBye);
  router->handle("/__join", handleJoin(port));
  router->handle("/__update", handleUpdate(baseURL));
  router->handle("/__progress", handleProgress);
  router->handle(std::string(kKeepAlivePath), handleKeepAlive);
  router->handle("/__channel", handleChannel(baseURL));
  router->handle("/__release", handleRelease);
  router->handle("/content/", handleContent);
  router->handle("/", handleWeb);
  return router;
}

}  // namespace tavin
