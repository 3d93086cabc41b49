// The loopback HTTP/1.x server: an event loop per core on one listening socket, and a small pool
// of threads for what may wait.
#pragma once

#include <chrono>

#include "http/reply.h"
#include "http/request.h"

namespace tavin::http {

// Serves connections from an already-bound listening socket until a non-temporary accept failure
// (for example after shutdown(listenFd, SHUT_RDWR) from another thread); makes the socket
// nonblocking. Runs one event loop per core, the first on the calling thread; handlers run on the
// loops, or on a pool thread when the request has a body or the handler asks for one
// (Reply::mayWait). A request's unread body is drained within headLimit. headLimit is
// the time allowed to receive a request head: from the accept for the first request, from the
// first bytes of each later one. Keeps at most 1,024 idle kept-alive connections (the longest idle
// is closed first); when descriptors run short, closes the longest-idle connection or, when none is
// idle, the one whose head has waited longest; a connection whose request is being served is never
// closed. Before returning, every open connection is shut down and closed, and no thread holds
// the handler any more. Ignores SIGPIPE process-wide (a dropped client must only fail its own write), and
// fixes malloc's mmap threshold process-wide so that large buffers go back to the system when freed.
void serve(int listenFd, Handler handler, std::chrono::milliseconds headLimit);

// Serves one already-connected stream socket on the calling thread until the peer ends it, a
// request ends it, or a head misses headLimit (counted from this call for the first request).
// Leaves `fd` open for the caller to close. Ignores SIGPIPE process-wide, like serve().
void serveConnection(int fd, const Handler& handler, std::chrono::milliseconds headLimit);

}  // namespace tavin::http
