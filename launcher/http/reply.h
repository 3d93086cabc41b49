// The reply interface every handler writes through.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "http/headers.h"
#include "http/request.h"

namespace tavin::http {

class Reply {
 public:
  virtual ~Reply() = default;

  // Headers to send; changes after the status has gone out have no effect.
  virtual Headers& header() = 0;

  // Sends the status (with the headers) once; later calls are ignored.
  virtual void writeHeader(int status) = 0;

  // Body bytes; sends status 200 first when no status was sent. Returns false once the
  // connection has failed (the reply is then abandoned silently). For HEAD the bytes are dropped.
  virtual bool write(std::string_view data) = 0;

  // Sends `length` bytes of `fd` from the absolute `offset` with sendfile(2), never through user
  // space and never moving the descriptor's file position. Same return and HEAD rules as write.
  virtual bool sendFile(int fd, int64_t offset, int64_t length) = 0;

  virtual bool statusSent() const = 0;
  virtual int status() const = 0;  // the status sent, 0 before
  virtual bool failed() const = 0;

  // Whether the handler runs where it may wait: on a lock another holds (activityMu during an
  // update run), for a slow source (a streamed, inflated entry) or for the request body. The
  // server's event loops answer most requests themselves and never wait; there this is false, and
  // a handler that would wait calls deferToPool() before it sends anything and returns at once.
  // The server then calls the handler again, with the same request and a fresh reply, on a pool
  // thread, where this is true. A reply that already sent bytes ignores deferToPool().
  virtual bool mayWait() const { return true; }
  virtual void deferToPool() {}
};

// For a handler about to do something that may wait: true when it must return at once because it
// will be called again on a pool thread (see Reply::mayWait).
inline bool movedToPool(Reply& w) {
  if (w.mayWait()) return false;
  w.deferToPool();
  return true;
}

using Handler = std::function<void(Reply&, Request&)>;

}  // namespace tavin::http
