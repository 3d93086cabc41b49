// The loopback HTTP/1.x server: one accepting thread, one blocking thread per connection.
#pragma once

#include <chrono>

#include "http/reply.h"
#include "http/request.h"

namespace tavin::http {

// Serves connections from an already-bound listening socket until a non-temporary accept failure
// (for example after shutdown(listenFd, SHUT_RDWR) from another thread). Runs the accept loop on
// the calling thread; each connection runs on a thread of its own with a small stack. headLimit is
// the time allowed to receive a request head: from the accept for the first request, from the
// first bytes of each later one. Keeps at most 1,024 idle kept-alive connections (the longest idle
// is closed first); when descriptors run short, closes the longest-idle connection or, when none is
// idle, the one whose head has waited longest; a connection whose request is being served is never
// closed. Before returning, every open connection is shut down and its thread has let go of the
// handler. Ignores SIGPIPE process-wide (a dropped client must only fail its own write), and fixes
// malloc's mmap threshold process-wide so that large buffers go back to the system when freed.
void serve(int listenFd, Handler handler, std::chrono::milliseconds headLimit);

// Serves one already-connected stream socket on the calling thread until the peer ends it, a
// request ends it, or a head misses headLimit (counted from this call for the first request).
// Leaves `fd` open for the caller to close. Ignores SIGPIPE process-wide, like serve().
void serveConnection(int fd, const Handler& handler, std::chrono::milliseconds headLimit);

}  // namespace tavin::http
