// The route table of desktop mode: every path the page and the launcher's own probe may ask for.
#pragma once

#include <memory>
#include <string>

#include "routes/router.h"

namespace tavin {

// The router of desktop mode for the instance at `baseURL` on `port` (its origin is the one
// "/__update" accepts; "/__join" takes starts of this user reaching the port). Fixed before
// serving; wrap it in `secure` before handing it to the server.
std::shared_ptr<const Router> desktopRouter(const std::string& baseURL, int port);

}  // namespace tavin
