// The route table of desktop mode: every path the page and the launcher's own probe may ask for.
#pragma once

#include <memory>
#include <string>

#include "routes/router.h"

namespace tavin {

// The router of desktop mode for the instance at `baseURL` (its origin is the one "/__update"
// accepts). Fixed before serving; wrap it in `secure` before handing it to the server.
std::shared_ptr<const Router> desktopRouter(const std::string& baseURL);

}  // namespace tavin
