// The listening socket both modes serve from.
#pragma once

#include <cstdint>

namespace tavin::http {

// A TCP socket listening on 127.0.0.1:port with SO_REUSEADDR (close-on-exec); -1 when it cannot
// be made, whatever the reason (a port outside 0-65535 included).
int listenLoopback(int64_t port);

}  // namespace tavin::http
