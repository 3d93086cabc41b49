// The request guard: only requests addressed to a loopback host name reach the router.
#pragma once

#include <memory>
#include <string_view>

#include "http/reply.h"
#include "routes/router.h"

namespace tavin {

// The handler given to the server: refuses foreign hosts with 403 "Not allowed." and adds the
// three security headers to every admitted reply before the router runs.
http::Handler secure(std::shared_ptr<const Router> router);

// The host part of a Host value or authority ("127.0.0.1:80" -> "127.0.0.1", "[x]:1" -> "x"); the
// whole value when it does not split into host and port.
std::string_view hostOnly(std::string_view hostport);

// Whether a request addressed to `host` (Host header or target authority) is admitted.
bool admittedHost(std::string_view hostport);

}  // namespace tavin
