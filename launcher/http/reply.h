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
};

using Handler = std::function<void(Reply&, Request&)>;

}  // namespace tavin::http
